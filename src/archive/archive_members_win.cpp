#include "archive/archive_members.h"

// Nothing to ready: only the Linux C library reads its time zone file again for each time.
void PrepareArchiveWalks() {}
