/*
 * Takes a ReadOnlyFile's status from its handle; false when none is open.
 */
#include "core/file_io.h"

bool ReadOnlyFile::Status(FileStatus& status) const {
  return handle_ >= 0 && HandleStatus(handle_, status);
}
