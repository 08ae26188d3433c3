#pragma once

// Windows only: the access lists of what the quarantine holds.

#include <windows.h>

/// A security descriptor that lets the running user, SYSTEM and the Administrators alone in,
/// inheriting nothing from above: for a directory, whose entries inherit it, and for a file,
/// which the user may read, write and delete but not run, and whose owner, if another, may not
/// read it or change its access list. Made once, kept for the process;
/// nullptr when the system cannot tell who runs it.
PSECURITY_DESCRIPTOR PrivateDirectorySecurity();
PSECURITY_DESCRIPTOR PrivateFileSecurity();
