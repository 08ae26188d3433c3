/*
 * Prefers the archive's own name bytes, then the library's UTF-8 conversion, then "?".
 */
#include "archive/member_name.h"

#include <archive_entry.h>

std::string MemberName(archive_entry* entry) {
  if (const char* name = archive_entry_pathname(entry)) return name;
  if (const char* name = archive_entry_pathname_utf8(entry)) return name;
  return "?";
}
