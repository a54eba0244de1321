// quivo write, the built program, against simulated units: exit statuses,
// refusals, the confirmation, the progress bar and the log.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/run_command.h"
#include "support/sim_segment.h"
#include "support/upload_support.h"

namespace {

// Runs the program through a shell command and judges it from three sides: exit status, the text
// on its two output streams, and what the simulated unit received. A table drives the common path:
// a row shapes the unit, the firmware file, the arguments and the typed answer, and names the
// expected outcome. The later fixtures cover cases with steps of their own: control bytes in
// answers and file names, a set of units, and a password kept in a file. Standard output comes
// back from RunCommand, while standard error usually goes by way of stderr.txt in a temporary
// directory, so the two can be checked apart.
enum CLI_FILE : int { CLI_FILE_IMAGE, CLI_FILE_EMPTY, CLI_FILE_HUGE, CLI_FILE_NONE };

// One run of the table: first the unit and the PC's side, then the command line, then the
// expectations. The texts are pasted into a shell command, the file name without quotes, so they
// must hold no blanks or characters the shell would act on, apart from the blanks that separate
// arguments.
struct CLI_ROW {
    const char* pszName;
    char chType;
    uint8_t byMode;
    uint8_t byPassword;
    SIM_UPDATE_FAULT eFault;
    SIM_AUTH eAuth;
    // Reaches the program as QUIVO_AUTH_PASSWORD. When it is not empty, the test also requires
    // that it appears on neither output stream.
    std::string strPcPassword;
    std::string strFileName;
    CLI_FILE eFile;
    // Begins with a blank, because it is appended directly to the update port's number.
    std::string strArgs;          // besides --local, --unit, --file and the ports
    // Must end with a line feed: the last character is cut off and replaced by an escape for
    // printf.
    std::string strStdin;         // typed at the confirmation; empty: no input at all
    // A negative number puts the word unit-11 in place of an address, to reach the check of the
    // argument itself.
    int nUnitHost;                // the unit asked for: .11 is the simulated one
    std::string strLocal;         // empty: the block's .2
    int nStatus;
    // Must also be the very end of standard output. Empty means that standard output is not
    // compared, not that it must be empty; the same holds for strStderr.
    std::string strStdout;        // must appear on standard output
    std::string strStderr;        // must appear on standard error
    bool bDelivered;
};

// Found by GoogleTest when it prints a parameter; without it a failing row would be shown as a
// dump of its bytes.
void PrintTo(const CLI_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

// Stands before the table because the rows copy it while they are initialised, and objects in one
// source file are initialised in the order of their definition.
const std::string DONE = "正常終了\n";

// Statuses 1 to 5 belong to writes that fail, each with its own result text; 6 covers refusals
// before the write and a declined question, and 64 an argument that cannot be parsed. Some rows
// work as pairs: WrongFileName and UnlockedTakesAnyName use the same qz_1.bin, and only --unlock
// turns status 6 into 0.
const CLI_ROW CLI_ROWS[] = {
    {"Success", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "QZ_1.bin", CLI_FILE_IMAGE, " --yes", "", 11, "",
     0, DONE, "100%", true},
    {"VerboseLog", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "QZ_1.bin", CLI_FILE_IMAGE, " --yes --verbose", "",
     11, "", 0, "ファームウェアを送信終了。\nOKの文字列がきたら相手はリセットがかかる（文字列の内容は確認してないけど）。\n全終了。\n" + DONE,
     "[########################################] 100%", true},
    {"ConfirmedOnTheTerminal", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "QZ_1.bin", CLI_FILE_IMAGE, "", "y\n",
     11, "", 0, DONE, "QZ_1.bin を書き込みます。 [y/N]", true},
    {"DeclinedOnTheTerminal", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "QZ_1.bin", CLI_FILE_IMAGE, "", "n\n",
     11, "", 6, "", "[y/N]", false},
    {"AuthenticatedSha256", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_SHA256, "Unit-Pass9", "QZ_1.bin", CLI_FILE_IMAGE,
     " --yes", "", 11, "", 0, DONE, "", true},
    {"CommunicationError", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_MD5, "Wrong-Pass", "QZ_1.bin", CLI_FILE_IMAGE,
     " --yes", "", 11, "", 1, "通信エラー\n", "", false},
    {"FileError", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "QZ_big.bin", CLI_FILE_HUGE, " --yes", "", 11, "", 2,
     "ファームウェアファイルエラー\n", "", false},
    {"InternalError", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "QZ_empty.bin", CLI_FILE_EMPTY, " --yes", "", 11,
     "", 3, "内部エラー\n", "", false},
    {"Timeout", 'S', 1, 0, SIM_UPDATE_NEVER_CONNECT, SIM_AUTH_NONE, "", "QZ_1.bin", CLI_FILE_IMAGE, " --yes", "", 11,
     "", 4, "通信タイムアウト\nファイアウォール設定が誤っている可能性があります\n", "", false},
    {"NetworkError", 'S', 1, 0, SIM_UPDATE_RESET, SIM_AUTH_NONE, "", "QZ_1.bin", CLI_FILE_IMAGE, " --yes", "", 11,
     "", 5, "ネットワークエラー:10054\n", "", false},
    {"NoSuchUnit", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "QZ_1.bin", CLI_FILE_IMAGE, " --yes", "", 99, "", 6,
     "", "no unit at", false},
    {"RefusedInNormalMode", 'S', 0, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "QZ_1.bin", CLI_FILE_IMAGE, " --yes", "", 11,
     "", 6, "", "通常動作状態でファームウェア更新はできません。\nファームウェアアップデートモードに切り替えてください。",
     false},
    {"RefusedWithPassword", 'S', 1, 1, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "QZ_1.bin", CLI_FILE_IMAGE, " --yes", "", 11,
     "", 6, "", "設定パスワード有効状態ではファームウェア更新はできません。", false},
    {"RefusedSwitchAtF", 'D', 15, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "QUIVO_D_1.bin", CLI_FILE_IMAGE, " --yes", "",
     11, "", 6, "", "ロータリSWがFの状態でファームウェア更新はできません。", false},
    {"WrongFileName", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "qz_1.bin", CLI_FILE_IMAGE, " --yes", "", 11, "",
     6, "", "ファームウェアファイルが異なります。", false},
    {"UnlockedTakesAnyName", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "qz_1.bin", CLI_FILE_IMAGE,
     " --yes --unlock", "", 11, "", 0, DONE, "", true},
    {"MissingFile", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "QZ_none.bin", CLI_FILE_NONE, " --yes", "", 11, "",
     6, "", "QZ_none.bin", false},
    {"LocalAddressUnusable", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "QZ_1.bin", CLI_FILE_IMAGE, " --yes", "",
     11, "192.0.2.1", 6, "", "192.0.2.1 cannot be used", false},
    {"UnitNotAnAddress", 'S', 1, 0, SIM_UPDATE_OK, SIM_AUTH_NONE, "", "QZ_1.bin", CLI_FILE_IMAGE, " --yes", "", -1,
     "", 64, "", "--unit", false},
};

// WithParamInterface adds the row to a fixture that is already a test class, so each row runs with
// a fixture object of its own.
class WriteCliTest : public SimSegmentTest, public ::testing::WithParamInterface<CLI_ROW> {};

TEST_P(WriteCliTest, ExitStatusAndOutput)
{
    const CLI_ROW& row = GetParam();
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());

    // The unit is at host 11 in every row; NoSuchUnit misses it by asking for host 99.
    SIM_UNIT unit = MakeUnit(11, row.chType);
    unit.byModel = row.chType == 'D' ? 34 : 1;
    unit.byMode = row.byMode;
    unit.byPassword = row.byPassword;
    unit.update.eFault = row.eFault;
    unit.update.eAuth = row.eAuth;
    // Fixed for all rows, so the row's own password decides: Unit-Pass9 matches, while Wrong-Pass
    // ends in a communication error.
    unit.update.strPassword = "Unit-Pass9";
    const int nId = m_sim.AddUnit(unit);
    StartSim();

    // The length returns in the expected log line, "size 2500"; change both together.
    const std::vector<uint8_t> bytes = ImageBytes(2500, 11);
    const std::string path = dir.Path() + "/" + row.strFileName;
    // CLI_FILE_NONE matches no branch, so the path then names a file that does not exist.
    if (row.eFile == CLI_FILE_IMAGE) {
        dir.Write(row.strFileName, bytes);
    } else if (row.eFile == CLI_FILE_EMPTY) {
        dir.Write(row.strFileName, {});
    } else if (row.eFile == CLI_FILE_HUGE) {
        // 2147483648 is 2^31, one more than a signed 32-bit size can hold. Extending an empty file
        // with truncate sets the length without writing that many bytes.
        ASSERT_EQ(truncate(dir.Write(row.strFileName, {}).c_str(), 2147483648LL), 0);
    }

    const std::string unitArg = row.nUnitHost < 0 ? "unit-11" : Addr(row.nUnitHost);
    // Without typed input the program reads end of file at once, and cannot wait on the terminal
    // the tests were started from.
    const std::string stdinPart = row.strStdin.empty() ? " </dev/null" : "";
    // XDG_CONFIG_HOME points into the temporary directory, so settings of the user who runs the
    // tests do not affect the result.
    std::string cmd = "env QUIVO_AUTH_PASSWORD='" + row.strPcPassword + "' XDG_CONFIG_HOME='" + dir.Path() + "' " +
                      QUIVO_CLI_PATH + " write --local " + (row.strLocal.empty() ? m_strLocal : row.strLocal) +
                      " --unit " + unitArg + " --file " + path + " --discovery-port " +
                      std::to_string(m_endpoints.wDiscoveryPort) + " --command-port " +
                      std::to_string(m_endpoints.wCommandPort) + " --update-port " +
                      std::to_string(m_endpoints.wUpdatePort) + row.strArgs + stdinPart + " 2>" + dir.Path() +
                      "/stderr.txt";
    // For "y\n" this gives printf 'y\n' | env ..., where printf turns the escape into the line
    // feed. The text serves as printf's format, so it must hold no percent sign. A pipeline's
    // status is that of its last command, so the status is still the program's.
    if (!row.strStdin.empty())
        cmd = "printf '" + row.strStdin.substr(0, row.strStdin.size() - 1) + "\\n' | " + cmd;

    int nStatus = -1;
    const std::string out = RunCommand(cmd, &nStatus);
    std::stringstream err;
    // Inserting an empty file sets the stream's fail bit, but str() still returns the empty text,
    // so a silent run needs no special case.
    err << std::ifstream(dir.Path() + "/stderr.txt").rdbuf();

    EXPECT_EQ(nStatus, row.nStatus) << "stdout:\n" << out << "\nstderr:\n" << err.str();
    if (!row.strStdout.empty()) {
        EXPECT_NE(out.find(row.strStdout), std::string::npos) << out;
        // Compares the distance from the last match to the end with the text's length. DONE is 13
        // bytes, four characters of three bytes and a line feed, so its last match must start 13
        // bytes before the end.
        EXPECT_EQ(out.size() - out.rfind(row.strStdout), row.strStdout.size()) << "the result is the last line";
    }
    if (!row.strStderr.empty()) {
        EXPECT_NE(err.str().find(row.strStderr), std::string::npos) << err.str();
    }
    // A row that expects a failure takes this branch even with --verbose; such a row would need
    // its own expectation for the log.
    if (row.nStatus != 0 || row.strArgs.find("--verbose") == std::string::npos) {
        EXPECT_EQ(out.find("ファイルチェック"), std::string::npos) << "the log is printed with --verbose only";
    } else {
        EXPECT_NE(out.find("ファイルチェック: size 2500 :MD5: "), std::string::npos) << out;
    }
    if (!row.strPcPassword.empty()) {
        EXPECT_EQ(out.find(row.strPcPassword), std::string::npos);
        EXPECT_EQ(err.str().find(row.strPcPassword), std::string::npos);
    }
    m_sim.Stop();
    const auto images = m_sim.Images(nId);
    if (row.bDelivered) {
        // Delivery is judged by what the unit holds, not by what the program printed: one image,
        // equal byte for byte. The assertion also guards the index below.
        ASSERT_EQ(images.size(), 1u);
        EXPECT_TRUE(images[0] == bytes);
    } else {
        EXPECT_TRUE(images.empty());
    }
}

// pszName becomes the last part of the test's name, as in
// Table/WriteCliTest.ExitStatusAndOutput/Success. GoogleTest therefore needs it to be unique and
// made of ASCII letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, WriteCliTest, ::testing::ValuesIn(CLI_ROWS),
                         [](const ::testing::TestParamInfo<CLI_ROW>& p) { return p.param.pszName; });

// The first byte a terminal would act on or that no UTF-8 text holds (C0 other
// than LF, DEL, a C1 control in UTF-8, C0 C1 F5..FF), as "offset: byte", or "".
std::string FirstControlByte(const std::string& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast matters where char is signed: the bytes of Japanese text would be negative
        // there and would pass for controls below 0x20.
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, and the mask keeps just that range: 9B &
        // E0 is 80, a match, while A0 & E0 is A0, so a no-break space passes.
        const bool bC1 = c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
        // Both numbers are decimal: "ERR\r" gives "3: 13".
        if ((c < 0x20 && c != '\n') || c == 0x7F || bC1 || c == 0xC0 || c == 0xC1 || c >= 0xF5)
            return std::to_string(i) + ": " + std::to_string(c);
    }
    return std::string();
}

// A unit that refuses with terminal controls (retitle, clear, home, a fake
// success on a line of its own, a C1 CSI, a byte that is not UTF-8): with
// --verbose its answer is printed on one line, every control made visible.
class WriteCliTerminalTest : public SimSegmentTest {};

TEST_F(WriteCliTerminalTest, AHostileBadAnswerIsPrintedVisibleOnOneLine)
{
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    SIM_UNIT unit = MakeUnit(11, 'S');
    unit.byModel = 1;
    unit.byMode = 1;
    unit.update.eFault = SIM_UPDATE_BAD_ANSWER;
    // The literal is split after \x9B because a hex escape takes every hex digit that follows;
    // joined, the 3 and the 1 would become part of it.
    unit.update.strBadAnswer = "ERR\r\n\x1b]0;owned\x07\x1b[2J\x1b[H\r正常終了\n\xC2\x9B" "31m\xFF\x7F\t";
    const int nId = m_sim.AddUnit(unit);
    StartSim();
    const std::string path = dir.Write("QZ_1.bin", ImageBytes(2500, 11));

    int nStatus = -1;
    const std::string out = RunCommand(
        "env QUIVO_AUTH_PASSWORD= XDG_CONFIG_HOME='" + dir.Path() + "' " + QUIVO_CLI_PATH + " write --local " +
            m_strLocal + " --unit " + Addr(11) + " --file " + path + " --discovery-port " +
            std::to_string(m_endpoints.wDiscoveryPort) + " --command-port " + std::to_string(m_endpoints.wCommandPort) +
            " --update-port " + std::to_string(m_endpoints.wUpdatePort) + " --yes --verbose </dev/null 2>" +
            dir.Path() + "/stderr.txt",
        &nStatus);
    std::stringstream err;
    err << std::ifstream(dir.Path() + "/stderr.txt").rdbuf();

    EXPECT_EQ(nStatus, 1) << out << err.str();
    EXPECT_EQ(FirstControlByte(out), "") << out;
    EXPECT_EQ(FirstControlByte(err.str()), "") << err.str();
    // Each control byte becomes \x and two lower-case digits, while the Japanese text stays
    // readable. C2 9B is shown as two escapes. The real line feed after \x09 is the program's own
    // and ends the log line ahead of the result.
    EXPECT_NE(out.find("送る。\nBad Answer: ERR\\x0d\\x0a\\x1b]0;owned\\x07\\x1b[2J\\x1b[H\\x0d正常終了\\x0a"
                       "\\xc2\\x9b31m\\xff\\x7f\\x09\n通信エラー\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("\n正常終了"), std::string::npos) << "no line of the unit's own";
    m_sim.Stop();
    EXPECT_TRUE(m_sim.Images(nId).empty());
}

// A firmware file's name is the user's, or whoever named the file: its
// controls reach the terminal made visible, in the refusal and in the question.
TEST_F(WriteCliTerminalTest, ControlsInTheFilesNameAreShownVisible)
{
    CTempDir dir;
    ASSERT_FALSE(dir.Path().empty());
    SIM_UNIT unit = MakeUnit(11, 'S');
    unit.byModel = 1;
    unit.byMode = 1;
    const int nId = m_sim.AddUnit(unit);
    StartSim();
    // A POSIX file name may hold any byte but a slash and NUL, so a file with this name can really
    // be created.
    const std::string name = "QZ_\x1b]0;owned\x07\x1b[2J\r\n\xC2\x9B.bin";
    const std::string shown = "QZ_\\x1b]0;owned\\x07\\x1b[2J\\x0d\\x0a\\xc2\\x9b.bin";
    // Both cases end with status 6, one by refusal and one by the answer n, so strShown is what
    // tells them apart. It leaves out the directory, which differs between runs.
    struct CASE {
        const char* pszName;
        std::string strFile;
        int nStatus;
        std::string strShown;
    } cases[] = {
        {"not a file that can be chosen", dir.Path() + "/none-" + name, 6,
         "none-" + shown + " is not a file that can be chosen"},
        {"the question", dir.Write(name, ImageBytes(2500, 11)), 6, shown + " を書き込みます。 [y/N]"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.pszName);
        int nStatus = -1;
        // The quotes around the path are needed: its semicolon and line feed would otherwise end
        // the command. Without --yes the question is asked, and n keeps the existing file from
        // being written.
        const std::string out = RunCommand(
            "printf 'n\\n' | env QUIVO_AUTH_PASSWORD= XDG_CONFIG_HOME='" + dir.Path() + "' " + QUIVO_CLI_PATH +
                " write --local " + m_strLocal + " --unit " + Addr(11) + " --file '" + c.strFile +
                "' --discovery-port " + std::to_string(m_endpoints.wDiscoveryPort) + " --command-port " +
                std::to_string(m_endpoints.wCommandPort) + " --update-port " +
                std::to_string(m_endpoints.wUpdatePort) + " 2>" + dir.Path() + "/stderr.txt",
            &nStatus);
        std::stringstream err;
        err << std::ifstream(dir.Path() + "/stderr.txt").rdbuf();
        EXPECT_EQ(nStatus, c.nStatus) << out << err.str();
        EXPECT_EQ(FirstControlByte(err.str()), "") << err.str();
        EXPECT_NE(err.str().find(c.strShown), std::string::npos) << err.str();
    }
    m_sim.Stop();
    EXPECT_TRUE(m_sim.Images(nId).empty());
}

class WriteCliUsageTest : public SimSegmentTest {};

// Several units are one write (tests/cli covers it); a file that cannot be
// chosen refuses the whole set before any search.
TEST_F(WriteCliUsageTest, SeveralUnitsShareTheFileCheck)
{
    int nStatus = -1;
    // The order of the redirections counts: standard error is first joined to the captured output,
    // and only then is standard output discarded. The other way round, both would be lost.
    const std::string err = RunCommand(std::string(QUIVO_CLI_PATH) + " write --local " + m_strLocal + " --unit " +
                                           Addr(11) + " --unit " + Addr(12) +
                                           " --file /nonexistent.bin --yes 2>&1 >/dev/null </dev/null",
                                       &nStatus);
    // A unit that is not found gives 6 as well, so the message below is what proves that the file
    // was the reason.
    EXPECT_EQ(nStatus, 6);
    EXPECT_NE(err.find("/nonexistent.bin is not a file that can be chosen"), std::string::npos) << err;
}

// The update password is read once per run, for all its units, and handed to
// each upload. A password file that becomes readable by others while the run
// goes on changes nothing for it; one that is refused from the start stops the
// run before anything is sent.
class WriteCliPasswordTest : public SimSegmentTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first. If the assertion below fails, GoogleTest skips the test
        // body, so no test runs without its directory.
        SimSegmentTest::SetUp();
        ASSERT_FALSE(m_dir.Path().empty());
        std::filesystem::create_directories(m_dir.Path() + "/quivo-updater");
        m_file = m_dir.Path() + "/quivo-updater/auth-password";
        // The temporary stream closes at the end of the statement, so the password is on disk
        // before the mode is changed and the program starts.
        std::ofstream(m_file) << "Unit-Pass9\n";
        // Sets the mode whatever the umask was; 0644 is the mode that gets the file refused.
        chmod(m_file.c_str(), 0600);
        m_image = ImageBytes(2500, 21);
        m_path = m_dir.Write("QZ_1.bin", m_image);
    }

    int AddUnit(int nHost, SIM_AUTH eAuth)
    {
        SIM_UNIT unit = MakeUnit(nHost, 'S');
        unit.byModel = 1;
        unit.byMode = 1;
        unit.update.eAuth = eAuth;
        unit.update.strPassword = "Unit-Pass9";
        // Others may read the file from the first invitation on.
        const std::string file = m_file;
        // A second read of the file during the run would meet mode 0644 and be refused. The
        // callback holds its own copy of the path, not a reference to the fixture.
        unit.update.onInvitation = [file] { chmod(file.c_str(), 0644); };
        return m_sim.AddUnit(unit);
    }

    // Returns standard output and fills in the status and standard error; pErr must not be null.
    // The units text begins with a blank, like the table's arguments.
    std::string Write(const std::string& units, int* pnStatus, std::string* pErr)
    {
        const std::string errPath = m_dir.Path() + "/stderr.txt";
        // Here the variable is removed, so a password set in the environment of the test run
        // cannot take the place of the one in the file.
        const std::string cmd = "env -u QUIVO_AUTH_PASSWORD XDG_CONFIG_HOME='" + m_dir.Path() + "' " +
                                QUIVO_CLI_PATH + " write --local " + m_strLocal + units + " --file " + m_path +
                                " --discovery-port " + std::to_string(m_endpoints.wDiscoveryPort) +
                                " --command-port " + std::to_string(m_endpoints.wCommandPort) + " --update-port " +
                                std::to_string(m_endpoints.wUpdatePort) + " --yes </dev/null 2>" + errPath;
        const std::string out = RunCommand(cmd, pnStatus);
        std::stringstream err;
        err << std::ifstream(errPath).rdbuf();
        *pErr = err.str();
        return out;
    }

    CTempDir m_dir;
    std::string m_file;
    std::string m_path;
    std::vector<uint8_t> m_image;
};

TEST_F(WriteCliPasswordTest, EveryUnitGetsThePasswordReadAtTheStart)
{
    // Two different schemes, so the one password has to be turned into two kinds of reply.
    const int nMd5 = AddUnit(11, SIM_AUTH_MD5);
    const int nSha = AddUnit(12, SIM_AUTH_SHA256);
    StartSim();
    int nStatus = -1;
    std::string err;
    const std::string out = Write(" --unit " + Addr(11) + " --unit " + Addr(12), &nStatus, &err);
    EXPECT_EQ(nStatus, 0) << "stdout:\n" << out << "\nstderr:\n" << err;
    // Gives each unit up to 5 s to finish taking its image before the records are read. The result
    // is not used, since the count of images is checked below.
    m_sim.WaitForImages(nMd5, 1, 5000);
    m_sim.WaitForImages(nSha, 1, 5000);
    for (int nId : {nMd5, nSha}) {
        const SIM_UPDATE_RECORD rec = m_sim.UpdateRecord(nId);
        // One acceptance and no refusal: a wrong reply followed by a right one would fail here
        // too.
        EXPECT_EQ(rec.nAuthAccepted, 1) << "unit " << nId << " got a reply from another password";
        EXPECT_EQ(rec.nAuthRefused, 0);
    }
    m_sim.Stop();
    for (int nId : {nMd5, nSha}) {
        const auto images = m_sim.Images(nId);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_TRUE(images[0] == m_image);
    }
    EXPECT_EQ(out.find("Unit-Pass9"), std::string::npos);
    EXPECT_EQ(err.find("Unit-Pass9"), std::string::npos);
}

TEST_F(WriteCliPasswordTest, ARefusedSettingStopsTheRunBeforeAnythingIsSent)
{
    // The same change that the invitation makes in the other test, but before the program starts,
    // so its first read already meets it.
    chmod(m_file.c_str(), 0644);
    const int nId = AddUnit(11, SIM_AUTH_MD5);
    StartSim();
    int nStatus = -1;
    std::string err;
    const std::string out = Write(" --unit " + Addr(11), &nStatus, &err);
    EXPECT_EQ(nStatus, 6) << "stdout:\n" << out << "\nstderr:\n" << err;
    EXPECT_NE(err.find(m_file), std::string::npos) << err;
    EXPECT_NE(err.find("chmod 600"), std::string::npos) << err;
    EXPECT_EQ(err.find("Unit-Pass9"), std::string::npos);
    // Stricter than a check for images, which would also pass if an invitation had gone out and
    // the upload had then failed.
    EXPECT_TRUE(m_sim.UpdateRecord(nId).datagrams.empty()) << "an invitation went out";
}

TEST_F(WriteCliPasswordTest, AFirstLineTooLongStopsTheRunBeforeAnythingIsSent)
{
    // Truncating an existing file keeps its mode of 0600, so the length of the line is the only
    // ground for a refusal.
    std::ofstream(m_file, std::ios::trunc) << std::string(5000, 'p') << "\n";
    const int nId = AddUnit(11, SIM_AUTH_MD5);
    StartSim();
    int nStatus = -1;
    std::string err;
    const std::string out = Write(" --unit " + Addr(11), &nStatus, &err);
    EXPECT_EQ(nStatus, 6) << "stdout:\n" << out << "\nstderr:\n" << err;
    EXPECT_NE(err.find(m_file + " の1行目が長すぎます"), std::string::npos) << err;
    EXPECT_TRUE(m_sim.UpdateRecord(nId).datagrams.empty()) << "an invitation went out";
}

} // namespace
