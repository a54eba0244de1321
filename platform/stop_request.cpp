/*
 * Waits through WaitEvent and passes on the request's name without its exit status.
 */
#include "platform/stop_request.h"

std::string CStopRequest::Wait()
{
    return WaitEvent().strName;
}
