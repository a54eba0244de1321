#pragma once
// The application object: starts Qt, runs the window modally, and ends the
// program when the window has closed.
#include <vector>

class CDemoUnits;
struct DIALOG_OPTIONS;

// Puts "127.0.0.2 (demo)" first in the selector, reaching the demo's units, and
// opens the file dialog in the folder of the demo's samples.
void ApplyDemoOptions(const CDemoUnits& demo, DIALOG_OPTIONS* pOptions);

// The arguments that are the program's: the name first, then all but Qt's own
// options (-platform, -style, ...) with their values, which QApplication reads.
std::vector<const char*> ProgramArgsWithoutQt(int argc, const char* const* argv);

class CQUIVOWiFiFirmwareWriterApp {
public:
    // Returns the process's exit status: 0 once the window has closed (also
    // after "no network device"), 64 for a wrong command line, 1 when the
    // demo's units cannot be started. Unreadable adapter records end the
    // process with exit code 1 before the window shows.
    int InitInstance(int argc, char** argv);
};

extern CQUIVOWiFiFirmwareWriterApp theApp;
