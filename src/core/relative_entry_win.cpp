/*
 * Opens or creates an entry by name relative to an open directory handle through the native
 * NtCreateFile call, turning a failed native status into the matching Win32 error.
 */
#include "core/relative_entry_win.h"

#include "core/wide_path.h"

HANDLE OpenRelative(HANDLE directory, const std::string& name, ACCESS_MASK access,
                    ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR security,
                    NTSTATUS& status) {
  std::wstring wide = Utf16(name);
  UNICODE_STRING object_name;
  object_name.Buffer = wide.data();
  // UNICODE_STRING counts bytes, not characters: a 5-character name gives Length 10.
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, directory, security);
  IO_STATUS_BLOCK io;
  HANDLE handle = INVALID_HANDLE_VALUE;
  // SYNCHRONIZE with FILE_SYNCHRONOUS_IO_NONALERT makes I/O on the handle wait until it completes.
  status = NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr,
                        FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (NT_SUCCESS(status)) return handle;
  SetLastError(RtlNtStatusToDosError(status));
  return INVALID_HANDLE_VALUE;
}
