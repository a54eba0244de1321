// The interface tree that the adapter reader walks: a fake /sys/class/net
// written from the fuzz bytes (text, see ParseTree) into a temporary folder (names of any bytes,
// missing files, folders in place of files, long and binary contents), read
// with ReadSystemTables through QUIVO_SYSFS_NET, then run through the adapter
// selection. The interface and address lists still come from this machine
// (read only); the fake tree may hold folders of the same names.
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/adapters.h"

namespace {

constexpr size_t MAX_FOLDERS = 48;
constexpr const char* FILES[] = {"ifindex", "ifalias", "operstate", "flags", "type", "address", "speed"};
constexpr size_t FILE_IFINDEX = 0;
constexpr size_t FILE_IFALIAS = 1;
constexpr size_t FILE_OPERSTATE = 2;
constexpr size_t FILE_ADDRESS = 5;
constexpr size_t FILE_SPEED = 6;
constexpr size_t FILE_COUNT = sizeof(FILES) / sizeof(FILES[0]);

enum FILE_KIND { KIND_ABSENT, KIND_TEXT, KIND_FOLDER, KIND_EMPTY };

std::string g_root;                          // the fake tree, QUIVO_SYSFS_NET
std::vector<std::string> g_realNames;        // this machine's interface names

void RemoveRoot()
{
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(g_root).parent_path(), ec);
}

bool WriteFile(const std::string& path, const std::string& content)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool bOk = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return bOk;
}

std::string FirstLine(const std::string& content)
{
    return content.substr(0, content.find('\n'));
}

struct FOLDER {
    std::string name;
    FILE_KIND kinds[FILE_COUNT] = {};
    std::string contents[FILE_COUNT];
};

// The tree as text, one line each:
//   dir NAME        a folder (NAME: the rest of the line, any bytes; '/' and
//                   zero bytes become '_', cut to 255 bytes)
//   real N          a folder named after this machine's interface N (mod count)
//   FILE VALUE      a file of the folder above holding VALUE and a line feed,
//                   FILE one of ifindex, ifalias, operstate, flags, type, address, speed
//   FILE= VALUE     the same without the line feed
//   FILE            an empty file
//   FILE/           a folder in place of the file
// The first line for a file stands; later ones are passed over.
std::vector<FOLDER> ParseTree(std::string_view input)
{
    std::vector<FOLDER> folders;
    while (!input.empty() && folders.size() <= MAX_FOLDERS) {
        const size_t nLf = input.find('\n');
        std::string_view line = input.substr(0, nLf);
        input.remove_prefix(nLf == std::string_view::npos ? input.size() : nLf + 1);
        const size_t nSpace = line.find(' ');
        std::string_view key = line.substr(0, nSpace);
        const bool bValue = nSpace != std::string_view::npos;
        const std::string_view value = bValue ? line.substr(nSpace + 1) : std::string_view();
        if (key == "dir") {
            FOLDER& f = folders.emplace_back();
            f.name = std::string(value.substr(0, NAME_MAX));
            std::replace(f.name.begin(), f.name.end(), '/', '_');
            std::replace(f.name.begin(), f.name.end(), '\0', '_');
            continue;
        }
        if (key == "real") {
            if (!g_realNames.empty())
                folders.emplace_back().name =
                    g_realNames[std::strtoul(std::string(value).c_str(), nullptr, 10) % g_realNames.size()];
            continue;
        }
        if (folders.empty() || key.empty())
            continue;
        FILE_KIND eKind = bValue ? KIND_TEXT : KIND_EMPTY;
        bool bLineFeed = true;
        if (key.back() == '/') {
            eKind = KIND_FOLDER;
            key.remove_suffix(1);
        } else if (key.back() == '=') {
            bLineFeed = false;
            key.remove_suffix(1);
        }
        for (size_t i = 0; i < FILE_COUNT; ++i) {
            FOLDER& f = folders.back();
            if (key != FILES[i] || f.kinds[i] != KIND_ABSENT)
                continue;
            f.kinds[i] = eKind;
            if (eKind == KIND_TEXT)
                f.contents[i] = std::string(value) + (bLineFeed ? "\n" : "");
        }
    }
    if (folders.size() > MAX_FOLDERS)
        folders.resize(MAX_FOLDERS);
    return folders;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // In memory when possible: each run rewrites the whole tree. fuzz/run.sh
    // points QUIVO_FUZZ_TMP at a folder of its own, which it removes after a finding too.
    const char* pszParent = std::getenv("QUIVO_FUZZ_TMP");
    std::string pattern = std::string(pszParent != nullptr && *pszParent != '\0' ? pszParent : "/dev/shm") +
                          "/quivo-fuzz-sysfs-XXXXXX";
    const char* pszDir = mkdtemp(pattern.data());
    if (pszDir == nullptr) {
        pattern = "/tmp/quivo-fuzz-sysfs-XXXXXX";
        pszDir = mkdtemp(pattern.data());
    }
    FUZZ_CHECK(pszDir != nullptr);
    g_root = std::string(pszDir) + "/net";
    setenv("QUIVO_SYSFS_NET", g_root.c_str(), 1);
    std::atexit(RemoveRoot);
    if (struct if_nameindex* pNames = if_nameindex()) {
        for (struct if_nameindex* p = pNames; p->if_index != 0 && p->if_name != nullptr; ++p)
            g_realNames.emplace_back(p->if_name);
        if_freenameindex(pNames);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
    FUZZ_CHECK(mkdir(g_root.c_str(), 0755) == 0);

    // Write the tree; a folder whose name is taken (or cannot be a name) is left out.
    std::vector<FOLDER> folders;
    for (FOLDER& f : ParseTree(std::string_view(reinterpret_cast<const char*>(data), size))) {
        if (f.name.empty() || f.name == "." || f.name == "..")
            continue;
        const std::string dir = g_root + "/" + f.name;
        if (mkdir(dir.c_str(), 0755) != 0)
            continue;
        for (size_t i = 0; i < FILE_COUNT; ++i) {
            const std::string path = dir + "/" + FILES[i];
            if (f.kinds[i] == KIND_FOLDER)
                FUZZ_CHECK(mkdir(path.c_str(), 0755) == 0);
            else if (f.kinds[i] != KIND_ABSENT)
                FUZZ_CHECK(WriteFile(path, f.contents[i]));
        }
        folders.push_back(std::move(f));
    }

    SYSTEM_TABLES tables;
    ReadSystemTables(&tables);
    FUZZ_CHECK(tables.bAdapterRecordsOk);

    // One record per folder with a readable ifindex, named by its alias when the
    // alias has a first line, else by the folder; hidden folders are passed over.
    size_t nExact = 0;
    size_t nUnsure = 0;   // folders with a folder in place of a file: read or not
    for (const FOLDER& f : folders) {
        if (f.name[0] == '.')
            continue;
        if (f.kinds[FILE_IFINDEX] == KIND_FOLDER || f.kinds[FILE_IFALIAS] == KIND_FOLDER) {
            ++nUnsure;
            continue;
        }
        if (f.kinds[FILE_IFINDEX] == KIND_ABSENT)
            continue;
        ++nExact;
        const uint32_t dwIndex =
            static_cast<uint32_t>(std::strtoul(FirstLine(f.contents[FILE_IFINDEX]).c_str(), nullptr, 10));
        const std::string alias = FirstLine(f.contents[FILE_IFALIAS]);
        const std::string& expected = alias.empty() ? f.name : alias;
        const bool bFound = std::any_of(tables.adapterRecords.begin(), tables.adapterRecords.end(),
                                        [&](const ADAPTER_RECORD& r) {
                                            return r.dwIfIndex == dwIndex && r.strFriendlyName == expected;
                                        });
        FUZZ_CHECK(bFound);
    }
    FUZZ_CHECK(tables.adapterRecords.size() >= nExact && tables.adapterRecords.size() <= nExact + nUnsure);

    // The interface rows of this machine read their state from the fake tree.
    for (const IF_ROW& row : tables.ifRows) {
        FUZZ_CHECK(row.dwOperStatus == IF_OPER_STATUS_NON_OPERATIONAL ||
                   row.dwOperStatus == IF_OPER_STATUS_DISCONNECTED || row.dwOperStatus == IF_OPER_STATUS_OPERATIONAL);
        const auto it = std::find_if(folders.begin(), folders.end(),
                                     [&](const FOLDER& f) { return f.name == row.strDescription; });
        if (it == folders.end())
            continue;
        const FOLDER& f = *it;
        // A folder in place of a file may read as an empty line or not at all.
        auto textOf = [&f](size_t i) { return f.kinds[i] == KIND_FOLDER ? nullptr : &f.contents[i]; };
        if (const std::string* pOper = textOf(FILE_OPERSTATE)) {
            const std::string oper = FirstLine(*pOper);
            if (oper == "up")
                FUZZ_CHECK(row.dwOperStatus == IF_OPER_STATUS_OPERATIONAL);
            else if (oper == "down")
                FUZZ_CHECK(row.dwOperStatus == IF_OPER_STATUS_DISCONNECTED);
            else if (oper != "unknown")
                FUZZ_CHECK(row.dwOperStatus == IF_OPER_STATUS_NON_OPERATIONAL);
        }
        // A MAC of n bytes has n-1 colons; an all-zero one counts as none.
        if (const std::string* pAddress = textOf(FILE_ADDRESS)) {
            const std::string address = FirstLine(*pAddress);
            FUZZ_CHECK(row.dwPhysAddrLen <= static_cast<uint32_t>(std::count(address.begin(), address.end(), ':') + 1));
        }
        // A speed in the range the kernel reports is taken in bit/s; unknown or negative is 0.
        if (const std::string* pSpeed = textOf(FILE_SPEED)) {
            const long long mbps = std::strtoll(FirstLine(*pSpeed).c_str(), nullptr, 10);
            if (mbps <= 0)
                FUZZ_CHECK(row.qwSpeed == 0);
            else if (mbps <= INT32_MAX)
                FUZZ_CHECK(row.qwSpeed == static_cast<uint64_t>(mbps) * 1000000ull);
        }
    }

    // The selection on what was read.
    std::vector<LOCAL_ADAPTER> adapters(MAX_ADAPTERS);
    int nCount = -1;
    FUZZ_CHECK(EnumerateAdapters(tables, adapters.data(), &nCount) == ENUM_OK);
    FUZZ_CHECK(nCount >= 0 && nCount <= MAX_ADAPTERS);
    for (int i = 0; i < nCount; ++i) {
        const LOCAL_ADAPTER& a = adapters[static_cast<size_t>(i)];
        FUZZ_CHECK(Terminated(a.szDescription, ADAPTER_TEXT_SIZE) && a.szDescription[0] != '\0');
        FUZZ_CHECK(Terminated(a.szFriendlyName, ADAPTER_TEXT_SIZE));
        FUZZ_CHECK(!FormatAdapterLine(a).empty());
    }
    return 0;
}
