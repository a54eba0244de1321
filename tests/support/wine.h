#pragma once
// Whether a Windows test runs under Wine, for the few cases where Wine's sockets
// knowingly differ from Windows' (see the test that asks). False on Linux
// (wine_posix.cpp); wine_windows.cpp asks the system.
bool RunningUnderWine();
