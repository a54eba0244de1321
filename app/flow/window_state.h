#pragma once
// The window's own state that the rest of the program once shared process-wide:
// the selected local address and the table behind the device list. Only the
// window needs them so; the command line and the core take theirs as parameters.
#include "discovery/device_table.h"
#include "net/adapters.h"

// Control states of the window.
enum : int {
    UI_IDLE = 0,
    UI_SEARCHING = 1,
    UI_WRITING = 2,
};

// The dotted-decimal text of the selected local address; written on the UI thread only.
extern char g_szLocalAddr[ADAPTER_TEXT_SIZE];
// Entry i belongs to line i of the device list.
extern DEVICE_INFO g_Devices[MAX_DEVICES];
