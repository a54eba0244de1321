#include "platform/temp_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include "platform/utf16.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr int MAX_STOP_PATHS = 16;
constexpr size_t STOP_PATH_SIZE = 1024;

#ifdef _WIN32
using STOP_CHAR = wchar_t;
#else
using STOP_CHAR = char;
#endif

// What a stop request removes; written before the handler can see it.
STOP_CHAR g_aszStopPaths[MAX_STOP_PATHS][STOP_PATH_SIZE];
STOP_CHAR g_szStopFolder[STOP_PATH_SIZE];
volatile int g_nStopPaths = 0;

#ifdef _WIN32
// Linux names its temporary files with mkstemp and mkdtemp; Windows has no such call.
std::string RandomSuffix()
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rd;
    std::string s;
    for (int i = 0; i < 6; ++i)
        s += kChars[rd() % (sizeof(kChars) - 1)];
    return s;
}

std::wstring Wide(const std::string& text)
{
    const std::u16string s = Utf8ToUtf16(text);
    return std::wstring(s.begin(), s.end());
}

void RemoveStopPaths()
{
    for (int i = 0; i < g_nStopPaths; ++i)
        DeleteFileW(g_aszStopPaths[i]);
    if (g_szStopFolder[0] != L'\0')
        RemoveDirectoryW(g_szStopFolder);
}

BOOL WINAPI OnStopRequest(DWORD)
{
    RemoveStopPaths();
    return FALSE;   // the next handler (in the end the system's) ends the program
}
#else
void OnStopSignal(int nSignal)
{
    // Only async-signal-safe calls here.
    for (int i = 0; i < g_nStopPaths; ++i)
        unlink(g_aszStopPaths[i]);
    if (g_szStopFolder[0] != '\0')
        rmdir(g_szStopFolder);
    signal(nSignal, SIG_DFL);
    raise(nSignal);
}
#endif

bool CopyStopPath(const std::string& path, STOP_CHAR* pOut)
{
#ifdef _WIN32
    const std::wstring text = Wide(path);
#else
    const std::string& text = path;
#endif
    if (text.size() >= STOP_PATH_SIZE)
        return false;
    std::memcpy(pOut, text.c_str(), (text.size() + 1) * sizeof(STOP_CHAR));
    return true;
}

} // namespace

#ifdef _WIN32

std::string TempFolderBase()
{
    wchar_t sz[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, sz);
    if (n == 0 || n > MAX_PATH)
        return std::string();
    std::u16string s(sz, sz + n);
    while (!s.empty() && (s.back() == u'\\' || s.back() == u'/'))
        s.pop_back();
    return Utf16ToUtf8(s);
}

std::string MakeTempFolder(const std::string& prefix)
{
    const std::string base = TempFolderBase();
    if (base.empty())
        return std::string();
    for (int nTry = 0; nTry < 100; ++nTry) {
        const std::string path = base + "\\" + prefix + RandomSuffix();
        if (CreateDirectoryW(Wide(path).c_str(), nullptr))
            return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    return std::string();
}

bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& data)
{
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    size_t nDone = 0;
    bool bOk = true;
    while (bOk && nDone < data.size()) {
        DWORD dwWritten = 0;
        const size_t nChunk = data.size() - nDone > 1u << 20 ? 1u << 20 : data.size() - nDone;
        bOk = WriteFile(h, data.data() + nDone, static_cast<DWORD>(nChunk), &dwWritten, nullptr) && dwWritten > 0;
        nDone += dwWritten;
    }
    return CloseHandle(h) && bOk;
}

void MakeFolderQuietly(const std::string& path)
{
    CreateDirectoryW(Wide(path).c_str(), nullptr);
}

void RemoveFileQuietly(const std::string& path)
{
    DeleteFileW(Wide(path).c_str());
}

void RemoveFolderQuietly(const std::string& path)
{
    RemoveDirectoryW(Wide(path).c_str());
}

void RemoveOnStop(const std::vector<std::string>& files, const std::string& folder)
{
    g_nStopPaths = 0;
    int n = 0;
    for (const std::string& path : files) {
        if (n == MAX_STOP_PATHS || !CopyStopPath(path, g_aszStopPaths[n]))
            break;
        ++n;
    }
    g_nStopPaths = n;
    if (!CopyStopPath(folder, g_szStopFolder))
        g_szStopFolder[0] = L'\0';
    SetConsoleCtrlHandler(OnStopRequest, TRUE);
}

void ForgetRemovalOnStop()
{
    SetConsoleCtrlHandler(OnStopRequest, FALSE);
    g_nStopPaths = 0;
    g_szStopFolder[0] = L'\0';
}

CLockFile::~CLockFile()
{
    Release();
}

void CLockFile::Release()
{
    if (m_handle != INVALID)
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
    m_handle = INVALID;
}

bool CLockFile::TryLock(const std::string& path)
{
    Release();
    // No sharing: a second opener fails while this handle is open.
    HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    m_handle = reinterpret_cast<intptr_t>(h);
    return true;
}

#else

std::string TempFolderBase()
{
    const char* psz = std::getenv("TMPDIR");
    std::string base = (psz != nullptr && psz[0] == '/') ? std::string(psz) : std::string("/tmp");
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base;
}

std::string MakeTempFolder(const std::string& prefix)
{
    std::string templ = TempFolderBase() + "/" + prefix + "XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        return std::string();
    return buf.data();
}

bool WriteNewFile(const std::string& path, const std::vector<uint8_t>& data)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t nDone = 0;
    while (nDone < data.size()) {
        const ssize_t n = write(fd, data.data() + nDone, data.size() - nDone);
        if (n <= 0) {
            close(fd);
            return false;
        }
        nDone += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

void MakeFolderQuietly(const std::string& path)
{
    mkdir(path.c_str(), 0777);
}

void RemoveFileQuietly(const std::string& path)
{
    unlink(path.c_str());
}

void RemoveFolderQuietly(const std::string& path)
{
    rmdir(path.c_str());
}

void RemoveOnStop(const std::vector<std::string>& files, const std::string& folder)
{
    g_nStopPaths = 0;
    int n = 0;
    for (const std::string& path : files) {
        if (n == MAX_STOP_PATHS || !CopyStopPath(path, g_aszStopPaths[n]))
            break;
        ++n;
    }
    g_nStopPaths = n;
    if (!CopyStopPath(folder, g_szStopFolder))
        g_szStopFolder[0] = '\0';
    struct sigaction sa {};
    sa.sa_handler = &OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void ForgetRemovalOnStop()
{
    g_nStopPaths = 0;
    g_szStopFolder[0] = '\0';
}

CLockFile::~CLockFile()
{
    Release();
}

void CLockFile::Release()
{
    if (m_handle != INVALID)
        close(static_cast<int>(m_handle));   // releases the lock
    m_handle = INVALID;
}

bool CLockFile::TryLock(const std::string& path)
{
    Release();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    m_handle = fd;
    return true;
}

#endif

CLockFile::CLockFile(CLockFile&& other) noexcept : m_handle(std::exchange(other.m_handle, INVALID)) {}

CLockFile& CLockFile::operator=(CLockFile&& other) noexcept
{
    if (this != &other) {
        Release();
        m_handle = std::exchange(other.m_handle, INVALID);
    }
    return *this;
}
