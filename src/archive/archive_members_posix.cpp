#include <cstdlib>

#include "archive/archive_members.h"

// The library turns each zip member's time into a time_t, and the C library then looks at the
// time zone file again for every member unless TZ is set: the same zone, named, spares that.
void PrepareArchiveWalks() { setenv("TZ", ":/etc/localtime", 0); }
