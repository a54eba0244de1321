#include "platform/locked_append.h"

#include <chrono>
#include <thread>

#include "platform/locked_append_platform.h"

bool AppendLockedUtf8(const std::string& path, std::string_view bytes, std::string* pError, int nLockWaitMs,
                      const std::string& keptFolder)
{
    if (!MakeParentFolders(path, keptFolder, pError))
        return false;
    CAppendFile file;
    if (!file.Open(path, pError))
        return false;

    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(nLockWaitMs);
    for (;;) {
        const int nLock = file.TryLock(pError);
        if (nLock == APPEND_LOCK_TAKEN)
            break;
        if (nLock == APPEND_LOCK_FAILED)
            return false;
        if (std::chrono::steady_clock::now() >= giveUpAt) {
            if (pError != nullptr)
                *pError = "cannot lock: another program has held the file for " + std::to_string(nLockWaitMs) + " ms";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(APPEND_LOCK_RETRY_MS));
    }
    // The size under the lock: what another writer left is complete, and every
    // writer holds the lock, so the end found here stays the end.
    uint64_t qwSize = 0;
    if (!file.Size(&qwSize, pError))
        return false;
    std::string out;
    if (qwSize > 0) {
        char cLast = '\n';
        if (!file.ReadByte(qwSize - 1, &cLast, pError))
            return false;
        if (cLast != '\n')
            out += '\n';
    }
    out.append(bytes.data(), bytes.size());
    if (!file.WriteAtEnd(qwSize, out, pError)) {
        // A half-written line would spoil the next one: take it back.
        file.CutBack(qwSize);
        return false;
    }
    return true;
}
