#pragma once

#include <string>
#include <string_view>

// Stopping points for the whole-program race tests. They exist only in the test build of the
// scanner (quolm_hooked); in the shipped program they compile to nothing.
#ifdef QUOLM_TEST_HOOKS
/// Whether this is the test build with the stopping points.
constexpr bool kTestHooks = true;
/// Holds the calling worker at the named point while the test changes the file system; see
/// test_hook_posix.cpp and test_hook_win.cpp for the protocol.
void TestHook(std::string_view point, const std::string& path);
#else
constexpr bool kTestHooks = false;
inline void TestHook(std::string_view, const std::string&) {}
#endif
