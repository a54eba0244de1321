#pragma once
// Text for the user of a program that has no console of its own (the window's
// --help, --version and a wrong command line).
#include <string>

// Writes text (UTF-8, lines ending in "\n") where the user who started the
// program reads it: the standard output or error the program was handed (a
// redirect, a pipe), else the console of the parent process. bError picks
// standard error. False when there is neither: nothing was shown.
bool WriteProgramText(const std::string& text, bool bError);
// WriteProgramText, else a message box captioned with the program file's name
// (bError: with the error icon).
void ShowProgramText(const std::string& text, bool bError);
