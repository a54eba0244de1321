#pragma once
// The built quivo against simulated units of this process: a loopback block of
// its own, QZ units in update mode from .11 on, an image in a temporary folder.
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/sim_segment.h"
#include "support/upload_support.h"

struct QUIVO_RUN {
    int nStatus = -1;
    std::string out;
    std::string err;
    double dSeconds = 0;

    // The summary line of the unit (it starts with the address and a blank), or "".
    std::string Line(const std::string& addr) const
    {
        std::stringstream ss(out);
        std::string line;
        while (std::getline(ss, line)) {
            if (line.rfind(addr + " ", 0) == 0)
                return line;
        }
        return std::string();
    }
    size_t Count(const std::string& text, bool bStderr) const
    {
        const std::string& s = bStderr ? err : out;
        size_t n = 0;
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size()))
            ++n;
        return n;
    }
};

inline void PrintTo(const QUIVO_RUN& run, std::ostream* os)
{
    *os << "status " << run.nStatus << "\nstdout:\n" << run.out << "\nstderr:\n" << run.err;
}

class FleetCliTest : public SimSegmentTest {
protected:
    // Units .11, .12, ...: QZ-M01 in update mode, version 2.10, each with a MAC of its own.
    void AddUnits(int nCount, const std::function<void(int k, SIM_UNIT& unit)>& adjust = {})
    {
        for (int k = 0; k < nCount; ++k) {
            SIM_UNIT unit = MakeUnit(SEGMENT_FIRST_UNIT_HOST + k, 'S');
            unit.byModel = 1;
            unit.byMode = 1;
            unit.byVersion = 210;
            if (adjust)
                adjust(k, unit);
            m_ids.push_back(m_sim.AddUnit(unit));
        }
    }

    std::string Unit(int k) const { return UnitAddr(k); }

    std::string UnitArgs(int nFirst, int nCount) const
    {
        std::string args;
        for (int k = nFirst; k < nFirst + nCount; ++k)
            args += " --unit " + Unit(k);
        return args;
    }

    std::string WriteImage(size_t nSize, const std::string& name = "QZ_fleet.bin")
    {
        m_image = ImageBytes(nSize, static_cast<uint32_t>(nSize));
        m_imagePath = m_dir.Write(name, m_image);
        return m_imagePath;
    }

    // quivo write with the simulator's ports and the image, the update password
    // and the listener port from env only; stdinText typed at the question.
    // Runs at the same time need a tag each (their standard error goes to a file).
    QUIVO_RUN Write(const std::string& args, const std::string& env = "", const std::string& stdinText = "",
                    const std::string& tag = "")
    {
        const std::string errPath = m_dir.Path() + "/stderr" + tag + ".txt";
        std::string cmd = WriteCommand(args, env) + " 2>" + errPath;
        if (stdinText.empty())
            cmd += " </dev/null";
        else
            cmd = "printf '%s\\n' '" + stdinText + "' | " + cmd;
        QUIVO_RUN run;
        const auto t0 = std::chrono::steady_clock::now();
        run.out = RunCommand(cmd, &run.nStatus);
        run.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::stringstream err;
        err << std::ifstream(errPath).rdbuf();
        run.err = err.str();
        return run;
    }

    // The quivo write command line of Write, without its redirections.
    std::string WriteCommand(const std::string& args, const std::string& env = "") const
    {
        return "env -u QUIVO_LISTEN_PORT QUIVO_AUTH_PASSWORD='PC-Pass1' XDG_CONFIG_HOME='" + m_dir.Path() +
               "' XDG_STATE_HOME='" + StateDir() + "' " + env + " " + QUIVO_CLI_PATH + " write --local " +
               m_strLocal + " --file " + m_imagePath + " --discovery-port " +
               std::to_string(m_endpoints.wDiscoveryPort) + " --command-port " +
               std::to_string(m_endpoints.wCommandPort) + " --update-port " + std::to_string(m_endpoints.wUpdatePort) +
               " " + args;
    }

    // The run's own state folder, and the history of writes in it.
    std::string StateDir() const { return m_dir.Path() + "/state"; }
    std::string HistoryPath() const { return StateDir() + "/quivo-updater/history.jsonl"; }
    std::vector<std::string> HistoryLines() const
    {
        std::vector<std::string> lines;
        std::ifstream in(HistoryPath());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // True when unit k received the image exactly once, byte for byte.
    ::testing::AssertionResult DeliveredOnce(int k)
    {
        // The unit notes the image once the PC has let go, which may be just after quivo ended.
        m_sim.WaitForImages(m_ids[static_cast<size_t>(k)], 1, 5000);
        const auto images = m_sim.Images(m_ids[static_cast<size_t>(k)]);
        if (images.size() != 1)
            return ::testing::AssertionFailure() << Unit(k) << " received " << images.size() << " images";
        if (images.front() != m_image)
            return ::testing::AssertionFailure() << Unit(k) << " received other bytes";
        return ::testing::AssertionSuccess();
    }

    CTempDir m_dir;
    std::vector<int> m_ids;
    std::vector<uint8_t> m_image;
    std::string m_imagePath;
};
