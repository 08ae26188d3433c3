#include "archive/member_name.h"

#include <archive_entry.h>

#include "core/wide_path.h"

// A name the archive marks as Unicode (a zip's UTF-8 flag, a pax header) is kept as UTF-16
// here, and its narrow forms fail for a character outside the ANSI code page: the UTF-16 form
// is taken then, as UTF-8 like every string of the program.
std::string MemberName(archive_entry* entry) {
  if (const char* name = archive_entry_pathname(entry)) return name;
  if (const wchar_t* name = archive_entry_pathname_w(entry)) return Utf8(name);
  return "?";
}
