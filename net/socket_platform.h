#pragma once
// What the shared socket logic (socket_common.cpp) takes from the file of the
// platform the build chose (socket_posix.cpp or socket_windows.cpp). Only these
// three files include it.
#include "net/socket.h"

// Sets this thread's last error (what SockLastError() reports) and returns it.
int SockSetLastError(int nError);

// True once the socket library is ready for calls: Winsock is started on the
// first call of the process; POSIX has nothing to start.
bool SockLibraryStarted();

// A new IPv4 socket of the given type that programs started later do not
// inherit; INVALID_SOCKET_HANDLE with the last error set on failure.
SOCKET_HANDLE SockOpenHandle(int nType);

// Closes a handle and leaves the thread's system error as it was: a close on an
// error path must not change the error being reported.
void SockCloseHandle(SOCKET_HANDLE h);

// Stops both directions of a cancelled token's socket, so that a call blocked
// on it returns at once.
void SockCancelHandle(SOCKET_HANDLE h);

// 0 for a system call that succeeded (rc 0); else the system's error, mapped to
// the socket library's number and kept as the last error.
int SockResult(int rc, const CSocket& s);

// An error number the system reported as a value (SO_ERROR), as the socket
// library's number.
int SockErrorFromSystem(int nSystemError);

// One wait of at most nMs for the socket to be readable (writable when bWrite):
// 1 ready, 0 not yet, -1 with the last error set. It may end early with 0 (a
// signal, a look at the cancel token): the caller looks at the token and its
// deadline again.
int SockWaitOnce(const CSocket& s, bool bWrite, int nMs);
