// quivo search, the built program, against simulated units.
#include <nlohmann/json.hpp>

#include "support/run_command.h"
#include "support/sim_segment.h"

namespace {

class SearchCliTest : public SimSegmentTest {
protected:
    // The extra text goes to the end of a shell command, so it may hold options as well as a
    // redirection such as 2>&1. Without one, the returned text is standard output alone. The exit
    // status is stored through pnStatus.
    std::string Search(const std::string& extra, int* pnStatus)
    {
        const std::string cmd = std::string(QUIVO_CLI_PATH) + " search --local " + m_strLocal + " --discovery-port "
                                + std::to_string(m_endpoints.wDiscoveryPort) + " --command-port "
                                + std::to_string(m_endpoints.wCommandPort) + extra;
        return RunCommand(cmd, pnStatus);
    }
};

TEST_F(SearchCliTest, PrintsTheListLinesAndTheirJson)
{
    SIM_UNIT d = MakeUnit(11, 'D');
    d.byVersion = 105;
    d.byModel = 34;
    d.byMode = 3;
    d.nRssi = -61;
    SIM_UNIT s = MakeUnit(12, 'S');
    s.byVersion = 210;
    s.byModel = 1;
    s.byMode = 1;
    // The list follows the order in which units answer. The delays of 300 and 600 ms keep D, S and
    // W in that order, which the exact text comparison and the indexes into the JSON array depend
    // on.
    s.nReplyDelayMs = 300;   // second in the table
    SIM_UNIT w = MakeUnit(13, 'W');
    w.byVersion = 100;       // asked over the command port
    w.nDumpModel = 29;
    w.nDumpId = 4;
    w.nReplyDelayMs = 600;
    m_sim.AddUnit(d);
    m_sim.AddUnit(s);
    m_sim.AddUnit(w);
    StartSim();

    // The last MAC byte is the host number in hexadecimal, 11 being 0B, and version 105 is printed
    // as 1.05.
    const std::string lineD = Addr(11) + " / 00-11-22-33-00-0B / VR-D34 / ver. 1.05 (-61 dBm)";
    const std::string lineS = Addr(12) + " / 00-11-22-33-00-0C / QZ-M01 / ver. 2.10 / UPDATE";
    // The model has no name to show, so its number from the dump, 29, stands in the line.
    const std::string lineW = Addr(13) + " / 00-11-22-33-00-0D / (model id:29) / ver. 1.00";
    int nStatus = -1;
    EXPECT_EQ(Search("", &nStatus), lineD + "\n" + lineS + "\n" + lineW + "\n");
    EXPECT_EQ(nStatus, 0);

    const std::string out = Search(" --json", &nStatus);
    EXPECT_EQ(nStatus, 0);
    // The ordered type keeps the keys as they were printed, which lets the test check their
    // sequence. With exceptions off, malformed text gives a discarded value, caught on the next
    // line.
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << out;
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 3u);
    std::vector<std::string> keys;
    for (const auto& item : j[0].items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"addr", "mac", "type", "model", "model_text", "version", "text_version",
                                              "mode", "rssi", "line"}));
    EXPECT_EQ(j[0]["addr"], Addr(11));
    EXPECT_EQ(j[0]["mac"], "00-11-22-33-00-0B");
    EXPECT_EQ(j[0]["type"], DEVTYPE_D);
    EXPECT_EQ(j[0]["model"], 34);
    EXPECT_EQ(j[0]["model_text"], "VR-D34");
    EXPECT_EQ(j[0]["version"], 105);
    EXPECT_EQ(j[0]["text_version"], 1);
    EXPECT_EQ(j[0]["mode"], 3);
    EXPECT_EQ(j[0]["rssi"], -61);
    EXPECT_EQ(j[0]["line"], lineD);
    EXPECT_EQ(j[1]["type"], DEVTYPE_S);
    EXPECT_EQ(j[1]["mode"], MODE_UPDATE);
    // A unit that reported no signal has 0 here, while its text line leaves the signal out.
    EXPECT_EQ(j[1]["rssi"], 0);
    EXPECT_EQ(j[1]["line"], lineS);
    // The type is the invalid one for this unit, yet model and mode are filled with the 29 and 4
    // of its dump.
    EXPECT_EQ(j[2]["type"], DEVTYPE_INVALID);
    EXPECT_EQ(j[2]["model"], 29);
    EXPECT_EQ(j[2]["mode"], 4);
    EXPECT_EQ(j[2]["model_text"], "(model id:29)");
    EXPECT_EQ(j[2]["line"], lineW);
}

TEST_F(SearchCliTest, ExitStatuses)
{
    StartSim();
    int nStatus = -1;
    // Nobody answers: not an error.
    EXPECT_EQ(Search("", &nStatus), "");
    EXPECT_EQ(nStatus, 0);

    const std::string cli = QUIVO_CLI_PATH;
    // Standard error is merged in because the complaint is looked for in the returned text.
    const std::string malformed = RunCommand(cli + " search --local 300.1.2.3 2>&1", &nStatus);
    EXPECT_EQ(nStatus, 64);
    EXPECT_NE(malformed.find("300.1.2.3"), std::string::npos) << malformed;

    // An address that is not this machine's cannot be bound.
    const std::string absent = RunCommand(cli + " search --local 192.0.2.1 2>&1", &nStatus);
    EXPECT_EQ(nStatus, 5);
    EXPECT_NE(absent.find("192.0.2.1"), std::string::npos) << absent;
    EXPECT_NE(absent.find("10049"), std::string::npos) << absent;

    RunCommand(cli + " search --local " + m_strLocal + " --broadcast nowhere 2>&1", &nStatus);
    EXPECT_EQ(nStatus, 64);
    RunCommand(cli + " search --local " + m_strLocal + " --discovery-port 70000 2>&1", &nStatus);
    EXPECT_EQ(nStatus, 64);
    // Zero, one second more than an hour, and a word: each is refused by option name.
    for (const char* pszTimeout : {"0", "3601", "ten"}) {
        const std::string out =
            RunCommand(cli + " search --local " + m_strLocal + " --search-timeout " + pszTimeout + " 2>&1", &nStatus);
        EXPECT_EQ(nStatus, 64) << pszTimeout;
        EXPECT_NE(out.find("--search-timeout"), std::string::npos) << out;
    }
}

// Units whose dump answers dribble would hold the search for minutes: it ends at
// --search-timeout with the real unit listed (without its signal: no time was
// left to ask for it), and one warning names the deadline and what it cut.
TEST_F(SearchCliTest, ASearchCutByItsDeadlineListsWhatItHasAndSaysSoOnce)
{
    SIM_UNIT d = MakeUnit(11, 'D');
    d.byModel = 34;
    m_sim.AddUnit(d);
    // Hosts 12 to 31. Each answers the search after 20 ms but sends its dump byte by byte, 100 ms
    // apart.
    for (int i = 0; i < 20; ++i) {
        SIM_UNIT t = MakeUnit(12 + i, 'T');
        t.nReplyDelayMs = 20;
        t.uFaultCommands = SIM_CMD_DUMP;
        t.nByteDelayMs = 100;
        t.bUpdateService = false;
        m_sim.AddUnit(t);
    }
    StartSim();
    int nStatus = -1;
    const auto t0 = std::chrono::steady_clock::now();
    const std::string out = Search(" --search-timeout 2 2>&1", &nStatus);
    const int64_t nMs = MsSince(t0);
    EXPECT_EQ(nStatus, 0);
    // With both streams merged, the whole output is compared, so a second warning or an extra unit
    // line would fail the test.
    EXPECT_EQ(out, "quivo: warning: the search stopped at its deadline of 2 s (--search-timeout); 20 units whose "
                   "command port had not answered are not listed; 1 unit is listed without its signal\n" +
                       Addr(11) + " / 00-11-22-33-00-0B / VR-D34 / ver. 1.05\n");
    // Two seconds for the deadline and two more for starting and ending the process.
    EXPECT_LT(nMs, 2000 + 2000);
}

} // namespace
