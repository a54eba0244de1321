#pragma once
// What the benchmarks measure our code against: the least that the units'
// exchanges allow on this link, written as plainly as possible, and the loopback
// segments that both run on.
#include <cstdint>
#include <string>
#include <vector>

#include "sim/address_pool.h"

// Where the PC and the simulated units sit: as many 127.A.B.0/24 blocks as the
// units need (hosts 3..254 of each), the PC at .2 of the first.
class CBenchSegment {
public:
    static constexpr int UNITS_PER_BLOCK = 252;

    bool Reserve(int nUnits);
    std::string Pc() const;
    std::string Unit(int nIndex) const;

private:
    std::vector<CAddressBlock> m_blocks;
};

// A temporary folder that goes with the object.
class CBenchDir {
public:
    CBenchDir();
    ~CBenchDir();
    CBenchDir(const CBenchDir&) = delete;
    CBenchDir& operator=(const CBenchDir&) = delete;

    bool Valid() const { return !m_path.empty(); }
    const std::string& Path() const { return m_path; }
    // Writes nSize bytes that differ from block to block; the file's path, or empty.
    std::string WriteImage(const std::string& name, size_t nSize) const;

private:
    std::string m_path;
};

// The whole file's bytes, or false.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* pBytes);

// The firmware exchange with nothing added: MD5 of the file, the invitation, the
// answer (which must be "OK"), the unit's connection, then blocks of 1024 bytes
// each followed by one acknowledgement read of as many bytes as the block size
// has digits, and the closing read. 0 on success, else a socket error number or -1.
int MinimalStopAndWait(const char* pszUnit, const char* pszLocal, uint16_t wUpdatePort, const char* pszPath);

// The same bytes as one plain TCP stream from pszLocal to a receiver at pszPeer,
// which answers one byte when it has them all. 0 on success.
int PlainTcpCopy(const char* pszLocal, const char* pszPeer, const std::vector<uint8_t>& bytes);

// One command-port exchange with nothing added: connect from pszLocal, send the
// command line with its zero byte, read the answer in as few receives as it
// arrives in until it is complete (nLineFeeds LFs, or the end mark "END" when
// nLineFeeds is 0), close. 0 on success.
int MinimalCommand(const char* pszLocal, const char* pszUnit, uint16_t wPort, const char* pszCommand, int nLineFeeds);

// The discovery with nothing added: the request, then every reply until one second
// of silence (three seconds before the first). The number of 30-byte replies, or -1.
int MinimalDiscovery(const char* pszLocal, const char* pszBroadcast, uint16_t wPort);
