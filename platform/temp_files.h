#pragma once
// Temporary files of the program's own: a private folder under the system's
// temporary folder, files created only when new, their removal (also when the
// user stops the program with Ctrl+C, SIGINT or SIGTERM), and lock files that
// one process at a time may hold. Paths are UTF-8.
#include <cstdint>
#include <string>
#include <vector>

// The system's temporary folder without a trailing separator ($TMPDIR when
// absolute, else /tmp; %TEMP% on Windows).
std::string TempFolderBase();
// A new folder under TempFolderBase() named <prefix> and six random characters,
// only the user may enter. Empty on failure.
std::string MakeTempFolder(const std::string& prefix);
// Writes a file that must not exist yet. False when it exists or cannot be written.
bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& data);
// Makes a folder unless it exists (others may use it too, as the umask allows).
void MakeFolderQuietly(const std::string& path);
void RemoveFileQuietly(const std::string& path);
void RemoveFolderQuietly(const std::string& path);
// Until ForgetRemovalOnStop(), a stop request (Ctrl+C, SIGINT, SIGTERM) removes
// these files and then the folder before the program ends as it would have.
// At most 16 files of paths shorter than 1024 bytes are kept.
void RemoveOnStop(const std::vector<std::string>& files, const std::string& folder);
void ForgetRemovalOnStop();

// A lock file held by one process at a time; released when the object goes
// or the process ends.
class CLockFile {
public:
    CLockFile() = default;
    ~CLockFile();
    CLockFile(CLockFile&& other) noexcept;
    CLockFile& operator=(CLockFile&& other) noexcept;
    CLockFile(const CLockFile&) = delete;
    CLockFile& operator=(const CLockFile&) = delete;

    // Creates the file when needed and takes it; false when another process holds it.
    bool TryLock(const std::string& path);
    bool Held() const { return m_handle != INVALID; }
    void Release();

private:
    static constexpr intptr_t INVALID = -1;
    intptr_t m_handle = INVALID;   // a descriptor on Linux, a file handle on Windows
};
