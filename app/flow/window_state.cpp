#include "app/flow/window_state.h"

#include "net/text.h"

char g_szLocalAddr[ADAPTER_TEXT_SIZE];
DEVICE_INFO g_Devices[MAX_DEVICES];

bool SelectAdapter(const LOCAL_ADAPTER* pAdapters, int nCount, int i)
{
    if (i < 0 || i >= nCount)
        return false;
    CopyTextCut(g_szLocalAddr, sizeof(g_szLocalAddr), AdapterAddressText(pAdapters[i]));
    return true;
}
