// The three system tables of a Linux host, read from getifaddrs and /sys/class/net.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "net/adapters.h"

namespace {

// An empty variable counts as unset.
const char* SysfsRoot()
{
    // A test may point the reader at a copy of the tree; normally it is the real one.
    const char* p = std::getenv("QUIVO_SYSFS_NET");
    return (p != nullptr && *p != '\0') ? p : "/sys/class/net";
}

// A sysfs file can open and still fail on the read, which shows as bad() and gives false. An empty
// file gives true with empty text.
bool ReadLine(const std::string& path, std::string* pOut)
{
    std::ifstream in(path);
    if (!in)
        return false;
    std::getline(in, *pOut);
    return !in.bad();
}

// "00:1a:2b" gives 3, while "00:00:00:00:00:00" and an empty text give 0, which Qualifies takes as
// no hardware address.
uint32_t HexAddressLength(const std::string& text)
{
    // "aa:bb:cc:dd:ee:ff": the number of bytes, or 0 when every byte is zero.
    uint32_t nBytes = 0;
    bool bAllZero = true;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(':', i);
        std::string part = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
        // An empty part ends the count, so "aa::bb" gives 1.
        if (part.empty())
            break;
        if (std::strtoul(part.c_str(), nullptr, 16) != 0)
            bAllZero = false;
        ++nBytes;
        if (j == std::string::npos)
            break;
        i = j + 1;
    }
    return bAllZero ? 0 : nBytes;
}

// The interface name doubles as the description. A file that cannot be read leaves its field at
// the default set here: not operational, no address, speed unknown.
IF_ROW ReadInterfaceRow(const std::string& name, uint32_t dwIndex)
{
    const std::string dir = std::string(SysfsRoot()) + "/" + name + "/";
    IF_ROW row{dwIndex, name, IF_OPER_STATUS_NON_OPERATIONAL, 0, 0};

    std::string oper;
    std::string flagsText;
    ReadLine(dir + "operstate", &oper);
    unsigned long flags = 0;
    // Base 0 lets strtoul accept the 0x prefix that sysfs writes.
    if (ReadLine(dir + "flags", &flagsText))
        flags = std::strtoul(flagsText.c_str(), nullptr, 0);
    bool bUpRunning = (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0;
    // Some drivers never report a state and stay "unknown", so the interface flags decide for
    // them. Other states, such as "dormant", keep the non-operational default.
    if (oper == "up" || (oper == "unknown" && bUpRunning))
        row.dwOperStatus = IF_OPER_STATUS_OPERATIONAL;
    else if (oper == "down")
        row.dwOperStatus = IF_OPER_STATUS_DISCONNECTED;

    std::string type;
    std::string address;
    // A loopback interface keeps address length 0 and so never qualifies.
    bool bLoopback = ReadLine(dir + "type", &type) && std::strtoul(type.c_str(), nullptr, 10) == 772;
    if (!bLoopback && ReadLine(dir + "address", &address))
        row.dwPhysAddrLen = HexAddressLength(address);

    std::string speed;
    // Sysfs gives megabits per second: "1000" becomes 1000000000. The -1 of a link without a known
    // speed fails the test and leaves 0.
    if (ReadLine(dir + "speed", &speed)) {
        long long mbps = std::strtoll(speed.c_str(), nullptr, 10);
        // A value no interface can have stays unknown instead of wrapping around.
        if (mbps > 0 && static_cast<uint64_t>(mbps) <= UINT64_MAX / 1000000ull)
            row.qwSpeed = static_cast<uint64_t>(mbps) * 1000000ull;
    }
    return row;
}

} // namespace

// Each table has its own flag, set once its source could be opened, so that an empty table can be
// told from an unreadable one.
void ReadSystemTables(SYSTEM_TABLES* pTables)
{
    *pTables = SYSTEM_TABLES{};

    if (struct if_nameindex* pNames = if_nameindex()) {
        pTables->bIfTableOk = true;
        // The array has no count; an entry with index 0 and a null name ends it.
        for (struct if_nameindex* p = pNames; p->if_index != 0 && p->if_name != nullptr; ++p)
            pTables->ifRows.push_back(ReadInterfaceRow(p->if_name, p->if_index));
        if_freenameindex(pNames);
    }

    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) == 0) {
        pTables->bAddrTableOk = true;
        for (ifaddrs* p = pList; p != nullptr; p = p->ifa_next) {
            // getifaddrs also lists interfaces without an address, so the pointer is tested before
            // the family is read.
            if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET || p->ifa_name == nullptr)
                continue;
            // Address labels such as "eth0:1" belong to the interface before the colon.
            std::string name = p->ifa_name;
            name = name.substr(0, name.find(':'));
            uint32_t dwIndex = if_nametoindex(name.c_str());
            // The interface can vanish between the two calls; index 0 is never a real one.
            if (dwIndex == 0)
                continue;
            IPADDR_ROW row{};
            row.dwAddr = reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
            // Without a netmask the field stays 0 from the initializer.
            if (p->ifa_netmask != nullptr)
                row.dwMask = reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
            row.dwIndex = dwIndex;
            pTables->addrRows.push_back(row);
        }
        freeifaddrs(pList);
    }

    // The adapter records: one per interface directory, named by its alias when set.
    DIR* pDir = opendir(SysfsRoot());
    if (pDir == nullptr)
        return;
    pTables->bAdapterRecordsOk = true;
    while (dirent* pEnt = readdir(pDir)) {
        if (pEnt->d_name[0] == '.')
            continue;
        const std::string dir = std::string(SysfsRoot()) + "/" + pEnt->d_name + "/";
        std::string indexText;
        // Skips entries that are not interfaces, such as the bonding_masters file.
        if (!ReadLine(dir + "ifindex", &indexText))
            continue;
        ADAPTER_RECORD rec{static_cast<uint32_t>(std::strtoul(indexText.c_str(), nullptr, 10)), {}};
        std::string alias;
        // Falling back to the directory name keeps the friendly name from being empty when no
        // alias is set.
        rec.strFriendlyName = (ReadLine(dir + "ifalias", &alias) && !alias.empty()) ? alias : pEnt->d_name;
        pTables->adapterRecords.push_back(rec);
    }
    closedir(pDir);
}
