// The mapping of errno values to the socket library's numbers (Linux; Winsock
// reports those numbers itself).
#include <gtest/gtest.h>

#include <cerrno>

#include "net/socket.h"

namespace {

struct ERRNO_CASE {
    int nErrno;
    int nExpected;
};

TEST(SockErrors, ErrnoMapsToTheSocketLibraryNumbers)
{
    const ERRNO_CASE cases[] = {
        {0, 0},
        {EWOULDBLOCK, WSAEWOULDBLOCK}, {EINPROGRESS, WSAEWOULDBLOCK}, {EADDRINUSE, WSAEADDRINUSE},
        {EADDRNOTAVAIL, WSAEADDRNOTAVAIL}, {ECONNRESET, WSAECONNRESET}, {EPIPE, WSAECONNRESET},
        {ETIMEDOUT, WSAETIMEDOUT}, {ECONNREFUSED, WSAECONNREFUSED}, {ENETUNREACH, WSAENETUNREACH},
        {EHOSTUNREACH, WSAEHOSTUNREACH}, {EMFILE, WSAEMFILE}, {EACCES, WSAEACCES}, {ENOTCONN, WSAENOTCONN},
    };
    for (const ERRNO_CASE& c : cases)
        EXPECT_EQ(SockErrorFromErrno(c.nErrno), c.nExpected) << "errno " << c.nErrno;
    // Unknown values never land on the upload's result codes 1 to 4.
    EXPECT_GT(SockErrorFromErrno(EOVERFLOW), 4);
}

} // namespace
