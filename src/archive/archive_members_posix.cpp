#include <clocale>
#include <cstdlib>

#include "archive/archive_members.h"

// The library turns each zip member's time into a time_t, and the C library then looks at the
// time zone file again for every member unless TZ is set: the same zone, named, spares that.
// A zip member whose name the archive marks as UTF-8 gets no name from the library unless the
// locale's character set can hold it; the program prints names as the bytes they are and uses
// the locale for nothing else, so the character set is UTF-8's where the system has it.
void PrepareArchiveWalks() {
  setenv("TZ", ":/etc/localtime", 0);
  setlocale(LC_CTYPE, "C.UTF-8");
}
