// QUOLM_TEST_HOOKS names a directory. A point is armed while that directory holds the named pipe
// <point>.reached: a worker at that point writes the path and a line end into it, then waits
// until the test has opened and closed <point>.resume for writing.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/test_hook.h"

namespace {

int OpenRetrying(const std::string& path, int flags) {
  int descriptor;
  do {
    descriptor = open(path.c_str(), flags | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

}  // namespace

void TestHook(std::string_view point, const std::string& path) {
  const char* directory = std::getenv("QUOLM_TEST_HOOKS");
  if (directory == nullptr) return;
  const std::string stem = std::string(directory) + "/" + std::string(point);
  const int reached = OpenRetrying(stem + ".reached", O_WRONLY);
  if (reached < 0) return;
  const std::string line = path + "\n";
  const bool told = write(reached, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(reached);
  if (!told) return;
  const int resume = OpenRetrying(stem + ".resume", O_RDONLY);
  if (resume < 0) return;
  char ignored[64];
  for (ssize_t count; (count = read(resume, ignored, sizeof ignored)) != 0;) {
    if (count < 0 && errno != EINTR) break;
  }
  close(resume);
}
