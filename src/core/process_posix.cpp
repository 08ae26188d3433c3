/*
 * Gives the program's arguments after its name, and environment values, as the system passed them,
 * with no conversion.
 */
#include "core/process.h"

#include <cstdlib>

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}
