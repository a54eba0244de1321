#pragma once
// What the program entry offers on Windows only.
#include <string>
#include <vector>

// A command line split as Windows splits a program's own (CommandLineToArgvW),
// each argument in UTF-8.
std::vector<std::string> SplitCommandLineUtf16(const std::u16string& commandLine);
