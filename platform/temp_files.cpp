/*
 * Makes a lock file single-owner: a move hands over the handle and leaves the source empty, so it
 * is closed once.
 */
#include "platform/temp_files.h"

#include <utility>

CLockFile::~CLockFile()
{
    Release();
}

CLockFile::CLockFile(CLockFile&& other) noexcept : m_handle(std::exchange(other.m_handle, INVALID)) {}

CLockFile& CLockFile::operator=(CLockFile&& other) noexcept
{
    if (this != &other) {
        Release();
        m_handle = std::exchange(other.m_handle, INVALID);
    }
    return *this;
}
