#pragma once
// Appending to a file that other threads and other programs append to at the
// same time: each append takes an exclusive lock on the whole file, so that
// two appends never interleave, and is on disk before the call returns.
#include <string>
#include <string_view>

// How long an append waits for a lock that someone else holds: appends take
// milliseconds, so a lock held this long belongs to a program that hangs, and
// waiting on would hang this one too.
constexpr int APPEND_LOCK_WAIT_MS = 10000;
constexpr int APPEND_LOCK_RETRY_MS = 5;

// Appends bytes at the end of the file at path (UTF-8), creating the file and
// its missing folders (readable by the user only). A file whose last line was
// left without its end (a writer that died) gets the line end first, so that
// each append starts a line of its own. A failed write is cut back off the
// file. True when the bytes are on disk; else false with the reason in pError
// (also when the lock is not had within nLockWaitMs). keptFolder, when given,
// is never created, nor any folder above it (the user's home: a program run
// with a home that does not exist must not make one): when it is missing, the
// append fails.
bool AppendLockedUtf8(const std::string& path, std::string_view bytes, std::string* pError,
                      int nLockWaitMs = APPEND_LOCK_WAIT_MS, const std::string& keptFolder = std::string());

// The path as an absolute one (the current folder before a relative path); the
// path itself when the system cannot tell.
std::string FullPathUtf8(const std::string& path);
