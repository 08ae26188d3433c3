#pragma once

#include <string>
#include <vector>

/// The program's arguments after its name, exactly as the system passed them (on Windows in
/// UTF-8, so that no character outside the ANSI code page is lost).
std::vector<std::string> ProgramArguments(int argc, char** argv);

/// The value of the environment variable name (on Windows in UTF-8); empty when it is unset.
std::string EnvironmentValue(const char* name);
