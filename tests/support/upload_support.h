#pragma once
// Shared pieces of the upload tests: one simulated unit's update service on a
// loopback block of its own, and a recorded run of UploadFirmware with the log
// texts it must write.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/address_pool.h"
#include "sim/update_service.h"
#include "support/sim_segment.h"
#include "support/test_files.h"
#include "update/upload.h"

inline double ThreadCpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct UPLOAD_RUN {
    int nResult = -12345;
    std::vector<std::string> log;
    std::vector<int> progress;
    double dSeconds = 0;
    double dCpuSeconds = 0;

    std::string Joined() const
    {
        std::string s;
        for (const std::string& t : log)
            s += t;
        return s;
    }
    std::string Last() const { return log.empty() ? std::string() : log.back(); }
};

inline UPLOAD_RUN RunUpload(const WRITE_TARGET& target, const std::string& path, const UPLOAD_OPTIONS& options)
{
    UPLOAD_RUN run;
    UPLOAD_SINK sink;
    sink.log = [&](const std::string& text) { run.log.push_back(text); };
    sink.progress = [&](int n) { run.progress.push_back(n); };
    const double dCpu0 = ThreadCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    run.nResult = UploadFirmware(target, path.c_str(), sink, options);
    run.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.dCpuSeconds = ThreadCpuSeconds() - dCpu0;
    return run;
}

// The password the upload tests' units know, handed to each upload as the
// write's checks would hand it.
inline const std::string UNIT_PASSWORD = "unit-pass";

// One unit's update service (no discovery, no command port) at the first unit
// address of a block of its own (.11), the PC at .2, as on a simulated segment.
class CUnitBench {
public:
    bool Reserve()
    {
        if (!m_block.Reserve())
            return false;
        m_unit = m_block.Address(SEGMENT_FIRST_UNIT_HOST);
        m_pc = m_block.Address(SEGMENT_PC_HOST);
        return true;
    }
    int Start(const SIM_UPDATE_CONFIG& config) { return m_service.Start(m_unit, 0, config); }
    void Stop() { m_service.Stop(); }

    // The unit from the PC's address, with the unit's update port and password.
    WRITE_TARGET Target() const
    {
        WRITE_TARGET t;
        t.segment.strLocalAddr = m_pc;
        t.segment.endpoints.wUpdatePort = m_service.Port();
        t.strUnitAddr = m_unit;
        t.strPassword = UNIT_PASSWORD;
        return t;
    }
    UPLOAD_OPTIONS Options() const { return UPLOAD_OPTIONS{}; }
    UPLOAD_RUN Upload(const std::string& path) const { return RunUpload(Target(), path, Options()); }
    UPLOAD_RUN Upload(const std::string& path, const UPLOAD_OPTIONS& options) const
    {
        return RunUpload(Target(), path, options);
    }
    UPLOAD_RUN Upload(const std::string& path, const WRITE_TARGET& target, const UPLOAD_OPTIONS& options) const
    {
        return RunUpload(target, path, options);
    }

    const std::string& Unit() const { return m_unit; }
    const std::string& Pc() const { return m_pc; }
    std::string Other(int nHost) const { return m_block.Address(nHost); }
    CUpdateService& Service() { return m_service; }

private:
    CAddressBlock m_block;
    std::string m_unit;
    std::string m_pc;
    CUpdateService m_service;
};

// The log texts of a successful upload, written out here from the protocol's
// own texts so that a changed or missing line shows.
inline std::vector<std::string> ExpectedHead(const std::string& pc, size_t nSize, const std::string& md5,
                                             uint16_t wPort)
{
    const std::string sSize = std::to_string(nSize);
    const std::string sPort = std::to_string(wPort);
    return {
        "ファイルチェック: ",
        "size " + sSize + " :",
        "MD5: " + md5 + "\r\n",
        "後で使うTCPサーバソケットをここで起動してポート番号を確定しておく必要がある。\r\n",
        "bind \"" + pc + "\":",
        "ok\r\n",
        "getsockname :",
        "ok: localPort = " + sPort + "\r\n",
        "listen :",
        "ok\r\n",
        "UDPで相手にアクセス。ファームウェアを送るぞ告知。\r\n",
        "sendto message: 0 " + sPort + " " + sSize + " " + md5 + "\n\r\n",
        "recvfrom: ",
        "ok.\r\n",
    };
}

inline std::vector<std::string> ExpectedTransfer(int nBlocks)
{
    std::vector<std::string> v = {
        "ここから書き込み。\r\n",
        "Waiting for device...\r\n",
        "最初に用意していたTCPソケットに対して接続要求が来る。\r\n",
        "要求だけでペイロードはないので注意すること。\r\n",
        "接続した。1024バイトずつファームウェアを送信。\r\n",
    };
    for (int i = 0; i < nBlocks; ++i)
        v.push_back(".");
    v.push_back("\r\n");
    v.push_back("ファームウェアを送信終了。\r\n");
    v.push_back("OKの文字列がきたら相手はリセットがかかる（文字列の内容は確認してないけど）。\r\n");
    v.push_back("全終了。\r\n");
    return v;
}
