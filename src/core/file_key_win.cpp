#include "core/file_key.h"

// No file system here keeps a status-change time that only the kernel sets.
bool TakeFileKey(const std::string&, EntryType, FileKey&) { return false; }

bool KeyOfOpened(const std::string&, const FileStatus&, FileKey&) { return false; }

int64_t WallClockNs() { return 0; }
