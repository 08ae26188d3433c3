#pragma once

// Windows only: entries named relative to an open directory. The native calls take the
// directory's handle where the Win32 calls take a path.

#include <windows.h>
#include <winternl.h>

#include <string>

/// The native result for a name that an entry already has.
inline constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035);

/// NtCreateFile of name in directory, names compared without case as Win32 compares them, with
/// the given access, disposition, options and, for a new entry, security; the handle, or
/// INVALID_HANDLE_VALUE with the error for GetLastError set. status is the native result.
HANDLE OpenRelative(HANDLE directory, const std::string& name, ACCESS_MASK access,
                    ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR security,
                    NTSTATUS& status);
