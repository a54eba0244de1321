/*
 * Defines the window's shared address and device table, zeroed at start.
 */
#include "app/flow/window_state.h"

char g_szLocalAddr[ADAPTER_TEXT_SIZE];
DEVICE_INFO g_Devices[MAX_DEVICES];
