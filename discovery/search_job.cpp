#include "discovery/search_job.h"

#include "discovery/command_port.h"
#include "discovery/device_lines.h"
#include "discovery/discovery.h"
#include "net/socket.h"

int RunSearchJob(const SEGMENT& segment, DEVICE_INFO* pTable, const SEARCH_SINK& sink)
{
    if (sink.clearList)
        sink.clearList();
    const int nCount = DiscoverDevices(segment, pTable);
    if (nCount < 1)
        return 0;   // a failed discovery looks like an empty search

    int nLines = 0;
    for (int i = 0; i < nCount; ++i) {
        if (OperationCancelled())
            break;   // the window is closing: nobody will see further lines
        DEVICE_INFO& dev = pTable[i];
        int32_t nSignal = 0;
        // Asked before the model lookup, with the type the discovery stored.
        if (WantsRssi(dev))
            QueryRssi(segment, pTable, i, &nSignal);
        ClassifyEntry(&dev);
        const std::string strLine = FormatDeviceLine(dev, nSignal);
        if (sink.noteSignal)
            sink.noteSignal(i, nSignal);
        if (sink.addLine)
            sink.addLine(strLine);
        ++nLines;
    }
    return nLines;
}
