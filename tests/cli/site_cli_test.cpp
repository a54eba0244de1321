// quivo write for a site with a catalog of images, against simulated units of
// every kind: the image each unit gets and the units left alone, --allow-older,
// every catalog fault stopping the run before anything is sent, the plan
// against the write it plans, a second run that finds nothing to do, the
// verification by version, and quivo catalog against an independent SHA-256.
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <filesystem>
#include <map>

#include "fleet_fixture.h"
#include "support/test_files.h"

namespace {

using JSON = nlohmann::json;

// The images of the site: two QZ versions, JX, VR_N and QUIVO_D; none for Wi-Fi
// units, nor for type D model 13 (whose files begin with QUIVO_C13).
struct IMAGE_ROW {
    const char* pszFile;
    const char* pszVersion;
};
// The file name carries the kind of unit an image is for and its version. With two QZ images, the
// type S rows below expect the newer one, 2.20.
const IMAGE_ROW SITE_IMAGES[] = {
    {"QZ_2.10.bin", "2.10"},   {"QZ_2.20.bin", "2.20"},      {"JX_1.20.bin", "1.20"},
    {"VR_N_1.06.bin", "1.06"}, {"QUIVO_D_1.10.bin", "1.10"},
};

// Adds a catalog and its own command line to the fleet fixture. A test adds its units, starts the
// simulator and calls WriteCatalog before it uses CatalogPath, because the folder name is set only
// there.
class SiteCliTest : public FleetCliTest {
protected:
    // The catalog's folder with its images, and the catalog naming each with its SHA-256.
    void WriteCatalog(const std::vector<IMAGE_ROW>& images = {std::begin(SITE_IMAGES), std::end(SITE_IMAGES)})
    {
        m_catalogDir = m_dir.Path() + "/catalog";
        std::filesystem::create_directories(m_catalogDir);
        JSON list = JSON::array();
        // The seed sets both length and content: QZ_2.10.bin gets 2040 bytes from seed 40,
        // QZ_2.20.bin 2041 from seed 41. No two images are alike, so a unit that received the
        // wrong one is noticed.
        uint32_t seed = 40;
        for (const IMAGE_ROW& image : images) {
            // The bytes are kept by file name, as the tests later compare them with what each unit
            // received.
            m_images[image.pszFile] = ImageBytes(2000 + seed, seed);
            ++seed;
            CTempDirWrite(image.pszFile, m_images[image.pszFile]);
            list.push_back({{"file", image.pszFile},
                            {"version", image.pszVersion},
                            {"sha256", Sha256Hex(m_images[image.pszFile])}});
        }
        WriteCatalogText(JSON{{"images", list}}.dump(2));
    }
    // The folder must already exist. The stream closes at the end of the function, so the file is
    // complete before quivo is started.
    void CTempDirWrite(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        std::ofstream f(m_catalogDir + "/" + name, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Replaces the whole catalog and leaves the images alone, which lets a test call WriteCatalog
    // first and then put a faulty text over its result.
    void WriteCatalogText(const std::string& text) const { std::ofstream(CatalogPath()) << text; }
    std::string CatalogPath() const { return m_catalogDir + "/site.json"; }

    // quivo write with the simulator's ports, the run's own folders and the catalog.
    QUIVO_RUN Site(const std::string& args, const std::string& stdinText = "")
    {
        // RunCommand returns standard output only, so standard error goes to a file that is read
        // back after the run.
        const std::string errPath = m_dir.Path() + "/site-stderr.txt";
        // A QUIVO_LISTEN_PORT from the tester's environment is removed, since it would fix the
        // listener port for every run here. The folders for configuration and state lie in the
        // test's own directory, so the history starts empty.
        std::string cmd = "env -u QUIVO_LISTEN_PORT QUIVO_AUTH_PASSWORD='PC-Pass1' XDG_CONFIG_HOME='" + m_dir.Path() +
                          "' XDG_STATE_HOME='" + StateDir() + "' " + QUIVO_CLI_PATH + " write --local " + m_strLocal +
                          " --discovery-port " + std::to_string(m_endpoints.wDiscoveryPort) + " --command-port " +
                          std::to_string(m_endpoints.wCommandPort) + " --update-port " +
                          std::to_string(m_endpoints.wUpdatePort) + " " + args + " 2>" + errPath;
        // Without an answer the program reads end of input at once and cannot hang on a question.
        // Otherwise printf feeds it the text; as the last command of the pipeline, quivo still
        // decides the exit status. The text stands in single quotes and must not contain one.
        if (stdinText.empty())
            cmd += " </dev/null";
        else
            cmd = "printf '%s\\n' '" + stdinText + "' | " + cmd;
        QUIVO_RUN run;
        run.out = RunCommand(cmd, &run.nStatus);
        std::stringstream err;
        // An empty file inserts nothing, and run.err is then an empty string.
        err << std::ifstream(errPath).rdbuf();
        run.err = err.str();
        return run;
    }

    // The units of a --json document by address; empty when it is none.
    static std::map<std::string, JSON> UnitsOf(const QUIVO_RUN& run)
    {
        std::map<std::string, JSON> units;
        // Exceptions are off, so text that is not JSON gives a discarded value and an empty map.
        // Callers check the size of the map before they look up a unit.
        const JSON doc = JSON::parse(run.out, nullptr, false);
        if (doc.is_discarded() || !doc.contains("units"))
            return units;
        // Two entries with one address would fall together here, which the callers' size check
        // would show as a missing unit.
        for (const JSON& unit : doc["units"])
            units[unit["addr"].get<std::string>()] = unit;
        return units;
    }

    // A unit at .nHost from the simulator's words, with a MAC of its own.
    int AddSimUnit(int nHost, const std::string& words)
    {
        // The words are parsed first, then the address and the last two MAC bytes are set from the
        // host number; host 11 gives 00 and 0B. The returned id is what the simulator's records
        // and images are asked for by.
        SIM_UNIT unit;
        std::string error;
        EXPECT_TRUE(ParseUnitLine(words, &unit, &error)) << error;
        unit.strAddr = Addr(nHost);
        unit.abMac[4] = static_cast<uint8_t>(nHost >> 8);
        unit.abMac[5] = static_cast<uint8_t>(nHost);
        return m_sim.AddUnit(unit);
    }

    // True when no datagram reached any unit's update port.
    ::testing::AssertionResult NothingSent(const std::vector<int>& ids)
    {
        // Stops at the first unit that received something and names its address in the failure
        // text.
        for (int id : ids) {
            if (!m_sim.UpdateRecord(id).datagrams.empty())
                return ::testing::AssertionFailure() << m_sim.Unit(id).strAddr << " received a datagram";
        }
        return ::testing::AssertionSuccess();
    }

    // Empty until WriteCatalog has run.
    std::string m_catalogDir;
    // Image bytes by file name, as written to the catalog's folder.
    std::map<std::string, std::vector<uint8_t>> m_images;
};

// One row per unit of the site: its kind and version against the catalog.
struct SITE_UNIT {
    int nHost;
    const char* pszWords;        // the simulator's words
    const char* pszStatus;       // without --allow-older
    // Also set for units that are up to date, newer or refused: an image was found for them but
    // not sent.
    const char* pszImage;        // the image chosen (nullptr: none)
    // Differs from pszStatus only in the rows with a newer unit, which become ok.
    const char* pszStatusOlder;  // with --allow-older
};

// Versions are written as whole numbers, so 210 stands against the catalog's 2.20 as 2.10. Host 13
// with 230 is newer than 2.20 and is written only with --allow-older. Hosts 14 and 20 are refused
// for their mode in both columns, as the option changes nothing about a unit's state.
const SITE_UNIT SITE_UNITS[] = {
    {11, "type=S ver=210 model=1 mode=1", "ok", "QZ_2.20.bin", "ok"},
    {12, "type=S ver=220 model=2 mode=1", "up-to-date", "QZ_2.20.bin", "up-to-date"},
    {13, "type=S ver=230 model=1 mode=1", "newer", "QZ_2.20.bin", "ok"},
    {14, "type=S ver=210 model=1 mode=0", "refused", "QZ_2.20.bin", "refused"},
    // Nothing to write: its state does not come into it.
    {15, "type=S ver=220 model=1 mode=0", "up-to-date", "QZ_2.20.bin", "up-to-date"},
    {16, "type=T ver=110", "ok", "JX_1.20.bin", "ok"},
    {17, "type=W ver=104 model=24", "ok", "VR_N_1.06.bin", "ok"},
    {18, "type=D ver=105 model=34 mode=3", "ok", "QUIVO_D_1.10.bin", "ok"},
    {19, "type=D ver=120 model=34 mode=3", "newer", "QUIVO_D_1.10.bin", "ok"},
    {20, "type=D ver=105 model=34 mode=15", "refused", "QUIVO_D_1.10.bin", "refused"},
    {21, "type=D ver=105 model=13 mode=3", "no-image", nullptr, "no-image"},
    {22, "type=L ver=130 rssi=-55", "no-image", nullptr, "no-image"},
};

// The parameter says whether --allow-older is given.
class SiteCatalogTest : public SiteCliTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SiteCatalogTest, EachUnitGetsItsImageOrIsLeftAloneWithItsReason)
{
    const bool bAllowOlder = GetParam();
    // Filled in the order of SITE_UNITS, so ids[k] belongs to row k in the checks below.
    std::vector<int> ids;
    for (const SITE_UNIT& unit : SITE_UNITS)
        ids.push_back(AddSimUnit(unit.nHost, unit.pszWords));
    StartSim();
    WriteCatalog();

    const QUIVO_RUN run =
        Site("--all --catalog " + CatalogPath() + " --parallel 4 --yes --json" + (bAllowOlder ? " --allow-older" : ""));
    // The refused units are refusals (6); every other status is no failure with --all.
    EXPECT_EQ(run.nStatus, 6) << ::testing::PrintToString(run);
    const auto units = UnitsOf(run);
    // An exact count rules out units that the table does not know, which the loop over the rows
    // would not notice.
    ASSERT_EQ(units.size(), std::size(SITE_UNITS)) << run.out;
    for (size_t k = 0; k < std::size(SITE_UNITS); ++k) {
        const SITE_UNIT& row = SITE_UNITS[k];
        const std::string addr = Addr(row.nHost);
        ASSERT_TRUE(units.count(addr)) << addr;
        const JSON& unit = units.at(addr);
        const std::string status = bAllowOlder ? row.pszStatusOlder : row.pszStatus;
        EXPECT_EQ(unit["status"], status) << unit.dump();
        // A unit without an image has JSON null in both fields, not an empty string.
        if (row.pszImage == nullptr) {
            EXPECT_TRUE(unit["image"].is_null()) << unit.dump();
            EXPECT_TRUE(unit["image_version"].is_null()) << unit.dump();
        } else {
            EXPECT_EQ(unit["image"], row.pszImage) << unit.dump();
            // Takes the version out of the file name: QZ_2.20.bin has 11 characters, so the four
            // from position 3 are 2.20. This holds for names that end in a D.DD version and .bin.
            EXPECT_EQ(unit["image_version"],
                      std::string(row.pszImage).substr(std::string(row.pszImage).size() - 8, 4))
                << unit.dump();
        }
        // Gives the simulator up to 5 seconds to have the image on record before the images are
        // read.
        m_sim.WaitForImages(ids[k], status == "ok" ? 1 : 0, 5000);
        const auto images = m_sim.Images(ids[k]);
        if (status == "ok") {
            ASSERT_EQ(images.size(), 1u) << addr;
            // Compared byte for byte, since the right name in the report does not prove that the
            // right file was sent.
            EXPECT_EQ(images.front(), m_images[row.pszImage]) << addr << " received other bytes";
            EXPECT_EQ(unit["exit_status"], 0);
        } else {
            // Left alone means that not even an invitation reached the unit, so there is no result
            // to report either.
            EXPECT_TRUE(m_sim.UpdateRecord(ids[k]).datagrams.empty()) << addr << " was invited";
            EXPECT_TRUE(unit["result"].is_null()) << unit.dump();
            // Under --all, being up to date, newer or without an image counts as 0 for the unit; a
            // refusal alone gives 6.
            EXPECT_EQ(unit["exit_status"], status == "refused" ? 6 : 0) << unit.dump();
        }
    }
    // The refused unit's detail names its normal operating state as the reason, and the unit
    // without an image is told which file name beginning was looked for.
    EXPECT_NE(units.at(Addr(14))["detail"].get<std::string>().find("通常動作状態"), std::string::npos);
    EXPECT_NE(units.at(Addr(21))["detail"].get<std::string>().find("QUIVO_C13"), std::string::npos);
    // One history line per image written, none for a unit left alone.
    size_t nWritten = 0;
    // Counted from the report: four units as the catalog says, six with --allow-older, which adds
    // hosts 13 and 19.
    for (const auto& [addr, unit] : units)
        nWritten += unit["status"] == "ok" ? 1 : 0;
    EXPECT_EQ(HistoryLines().size(), nWritten);
}

// Runs the test once with false and once with true, under readable names.
INSTANTIATE_TEST_SUITE_P(Catalog, SiteCatalogTest, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "AllowOlder" : "AsTheCatalogSays"); });

// Units named by address that a catalog leaves alone were not done as asked.
TEST_F(SiteCliTest, ANamedUnitWithoutAnImageOrWithANewerOneIsARefusal)
{
    // One unit for each way of being left alone: no image, a newer version, the same version.
    AddSimUnit(11, "type=L ver=130 rssi=-55");
    AddSimUnit(12, "type=S ver=230 model=1 mode=1");
    AddSimUnit(13, "type=S ver=220 model=1 mode=1");
    StartSim();
    WriteCatalog();

    struct ROW {
        std::string strArgs;
        int nStatus;
    };
    // Naming a unit asks for it to be written, so no-image and newer end with 6, while a unit that
    // already has the version is as asked. In the last row one refusal is enough to decide the
    // status of the run.
    const ROW rows[] = {
        {"--unit " + Addr(11), 6},                    // no-image
        {"--unit " + Addr(12), 6},                    // newer
        {"--unit " + Addr(13), 0},                    // up-to-date: done as asked
        {"--all", 0},                                 // each of them left alone as the catalog says
        {"--unit " + Addr(12) + " --unit " + Addr(13), 6},
    };
    // None of these runs writes anything, so the same three units serve every row.
    for (const ROW& row : rows) {
        const QUIVO_RUN run = Site(row.strArgs + " --catalog " + CatalogPath() + " --yes");
        EXPECT_EQ(run.nStatus, row.nStatus) << row.strArgs << "\n" << ::testing::PrintToString(run);
        // rfind with position 0 matches only at the start, so this checks that the summary begins
        // with its heading.
        EXPECT_EQ(run.out.rfind("UNIT", 0), 0u) << run.out;
    }
    const QUIVO_RUN run = Site("--all --catalog " + CatalogPath() + " --yes");
    EXPECT_NE(run.Line(Addr(11)).find("no-image"), std::string::npos) << run.out;
    EXPECT_NE(run.Line(Addr(12)).find("newer"), std::string::npos) << run.out;
    // The line of the newer unit also names the option that would let it be written.
    EXPECT_NE(run.Line(Addr(12)).find("--allow-older"), std::string::npos) << run.out;
    EXPECT_NE(run.Line(Addr(13)).find("up-to-date"), std::string::npos) << run.out;
    // The ids were not kept above; the simulator numbers its units from 0 in the order they are
    // added.
    EXPECT_TRUE(NothingSent({0, 1, 2}));
}

struct FAULT_ROW {
    const char* pszName;
    std::string strCatalog;    // @SHA@ is QZ_2.20.bin's SHA-256, @OTHER@ JX_1.20.bin's
    // A part of the message, searched for in the whole of standard error.
    std::string strError;      // on standard error
};

// GoogleTest finds this by argument type and prints the row's name in place of its contents.
void PrintTo(const FAULT_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

// Each row is a complete catalog text with one fault in it.
class SiteCatalogFaultTest : public SiteCliTest, public ::testing::WithParamInterface<FAULT_ROW> {};

TEST_P(SiteCatalogFaultTest, StopsWith65BeforeAnythingIsSent)
{
    const FAULT_ROW& row = GetParam();
    // Both units are older than their images and would be written with a correct catalog, so the
    // silence checked below is due to the fault.
    std::vector<int> ids = {AddSimUnit(11, "type=S ver=210 model=1 mode=1"), AddSimUnit(12, "type=T ver=110")};
    StartSim();
    // Called first for the image files and their bytes, which the digests below are computed from;
    // the catalog it writes is replaced afterwards.
    WriteCatalog();
    std::string text = row.strCatalog;
    // The placeholder is 5 characters long. A digest holds only hexadecimal digits and never an @,
    // so each round removes one placeholder and the loop ends.
    for (size_t at; (at = text.find("@SHA@")) != std::string::npos;)
        text.replace(at, 5, Sha256Hex(m_images["QZ_2.20.bin"]));
    for (size_t at; (at = text.find("@OTHER@")) != std::string::npos;)
        text.replace(at, 7, Sha256Hex(m_images["JX_1.20.bin"]));
    WriteCatalogText(text);

    // A faulty catalog must stop a plan and a JSON run in the same way as a plain write.
    for (const char* pszMode : {"--yes", "--plan", "--yes --json"}) {
        const std::string mode = pszMode;
        const QUIVO_RUN run = Site("--all --catalog " + CatalogPath() + " " + mode);
        EXPECT_EQ(run.nStatus, 65) << mode << "\n" << ::testing::PrintToString(run);
        EXPECT_NE(run.err.find("quivo: catalog " + CatalogPath() + ": "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(row.strError), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("quivo: nothing was sent"), std::string::npos) << run.err;
        // Even with --json, standard output stays empty and the fault is told on standard error
        // alone.
        EXPECT_EQ(run.out, "") << "no summary, no document";
    }
    // Stronger than sending no image: the catalog is checked before the search, so the simulator
    // saw no request at all.
    EXPECT_TRUE(m_sim.Requests().empty()) << "the segment was searched";
    EXPECT_TRUE(NothingSent(ids));
    EXPECT_TRUE(HistoryLines().empty());
}

// Puts a correct entry in front of the given one. The fault then sits at images[1], which shows
// that messages carry the index of the entry and not just a 0.
std::string OneImage(const std::string& entry)
{
    return "{\"images\": [{\"file\": \"JX_1.20.bin\", \"version\": \"1.20\"}, " + entry + "]}";
}

// Each entry is wrong in one respect. Sha256Mismatch uses a well-formed digest of another image,
// whereas MalformedSha256 adds a digit to the right one and makes it 65 long. NotBin names the
// catalog itself, a file that does exist, so that only its extension can be at fault.
INSTANTIATE_TEST_SUITE_P(
    Table, SiteCatalogFaultTest,
    ::testing::Values(
        FAULT_ROW{"NotJson", "{\"images\": [{\"file\": \"QZ_2.20.bin\"", "not JSON"},
        FAULT_ROW{"UnknownKey", OneImage("{\"file\": \"QZ_2.20.bin\", \"version\": \"2.20\", \"size\": 2040}"),
                  "images[1] (QZ_2.20.bin): unknown key \"size\""},
        FAULT_ROW{"MissingFile", OneImage("{\"file\": \"QZ_2.30.bin\", \"version\": \"2.30\"}"),
                  "images[1] (QZ_2.30.bin): the file"},
        FAULT_ROW{"NoVersion", OneImage("{\"file\": \"QZ_2.20.bin\"}"), "images[1] (QZ_2.20.bin): no \"version\""},
        FAULT_ROW{"MalformedVersion", OneImage("{\"file\": \"QZ_2.20.bin\", \"version\": \"v2.20\"}"),
                  "the version \"v2.20\" is not \"D.DD\""},
        FAULT_ROW{"Sha256Mismatch",
                  OneImage("{\"file\": \"QZ_2.20.bin\", \"version\": \"2.20\", \"sha256\": \"@OTHER@\"}"),
                  "images[1] (QZ_2.20.bin): the sha256 does not match the file"},
        FAULT_ROW{"MalformedSha256",
                  OneImage("{\"file\": \"QZ_2.20.bin\", \"version\": \"2.20\", \"sha256\": \"@SHA@0\"}"),
                  "is not 64 lowercase hex digits"},
        FAULT_ROW{"Duplicate", OneImage("{\"file\": \"JX_1.20.bin\", \"version\": \"1.20\"}"),
                  "images[0] (JX_1.20.bin) and images[1] (JX_1.20.bin): the same file twice"},
        FAULT_ROW{"OutsideTheFolder", OneImage("{\"file\": \"../QZ_2.20.bin\", \"version\": \"2.20\"}"),
                  "images[1] (../QZ_2.20.bin): the file is not inside the catalog's folder"},
        FAULT_ROW{"NotBin", OneImage("{\"file\": \"site.json\", \"version\": \"2.20\"}"),
                  "images[1] (site.json): not a .bin file"}),
    [](const auto& p) { return std::string(p.param.pszName); });

// The plan sends nothing to an update port and shows, unit for unit, what the
// write then does.
TEST_F(SiteCliTest, ThePlanIsWhatTheWriteThenDoes)
{
    std::vector<int> ids;
    for (const SITE_UNIT& unit : SITE_UNITS)
        ids.push_back(AddSimUnit(unit.nHost, unit.pszWords));
    StartSim();
    WriteCatalog();

    // No --yes and no input here: a plan asks nothing, because it writes nothing.
    const QUIVO_RUN planText = Site("--all --catalog " + CatalogPath() + " --plan");
    // The plan already ends with the status of the write, 6 for the two refused units.
    EXPECT_EQ(planText.nStatus, 6) << ::testing::PrintToString(planText);
    EXPECT_EQ(planText.out.rfind("UNIT", 0), 0u) << planText.out;
    const std::string line = planText.Line(Addr(11));
    // Model, present version, image, image version and status must all stand in the unit's one
    // line.
    for (const char* pszPart : {"QZ-M01", "2.10", "QZ_2.20.bin", "2.20", "planned"})
        EXPECT_NE(line.find(pszPart), std::string::npos) << pszPart << " in " << line;
    const QUIVO_RUN plan = Site("--all --catalog " + CatalogPath() + " --plan --yes --json");
    EXPECT_EQ(plan.nStatus, 6) << ::testing::PrintToString(plan);
    // Has to be checked before the write below, which does send to these units and adds to the
    // history.
    EXPECT_TRUE(NothingSent(ids));
    EXPECT_TRUE(HistoryLines().empty());

    const QUIVO_RUN write = Site("--all --catalog " + CatalogPath() + " --parallel 4 --yes --json");
    EXPECT_EQ(write.nStatus, plan.nStatus) << ::testing::PrintToString(write);
    const auto planned = UnitsOf(plan);
    const auto done = UnitsOf(write);
    ASSERT_EQ(planned.size(), std::size(SITE_UNITS)) << plan.out;
    ASSERT_EQ(done.size(), planned.size()) << write.out;
    for (const auto& [addr, unit] : planned) {
        ASSERT_TRUE(done.count(addr)) << addr;
        const JSON& real = done.at(addr);
        // The one difference allowed between the two documents: what the plan calls planned, the
        // write reports as ok. Every other status must be identical.
        EXPECT_EQ(unit["status"] == "planned" ? JSON("ok") : unit["status"], real["status"]) << addr;
        for (const char* pszKey : {"image", "image_version", "old_version", "mac", "model_text"})
            EXPECT_EQ(unit[pszKey], real[pszKey]) << addr << " " << pszKey;
        // Nothing was transferred yet, so a planned unit has neither a result nor any bytes.
        EXPECT_TRUE(unit["result"].is_null()) << unit.dump();
        EXPECT_EQ(unit["bytes"], 0) << unit.dump();
    }
}

// Units that report the catalog's version after their image: a second run
// finds every one up to date, writes nothing and exits 0. The question before
// the first write showed the plan.
TEST_F(SiteCliTest, ASecondRunWritesNothingAndEndsWithZero)
{
    // The verafter word is the version a unit reports once it has its image. Hosts 11 to 13 thus
    // reach the catalog's versions, host 14 has its version from the start, and host 15 has no
    // image.
    std::vector<int> ids = {AddSimUnit(11, "type=S ver=210 model=1 mode=1 verafter=220"),
                            AddSimUnit(12, "type=T ver=110 verafter=120"),
                            AddSimUnit(13, "type=D ver=105 model=34 mode=3 verafter=110"),
                            AddSimUnit(14, "type=S ver=220 model=2 mode=1"),
                            AddSimUnit(15, "type=L ver=130 rssi=-55")};
    StartSim();
    WriteCatalog();

    // Runs without --yes, so the question is asked and the y is read from standard input.
    const QUIVO_RUN first = Site("--all --catalog " + CatalogPath() + " --parallel 2", "y");
    EXPECT_EQ(first.nStatus, 0) << ::testing::PrintToString(first);
    EXPECT_NE(first.err.find("Write 3 of 5 units as planned? [y/N]"), std::string::npos) << first.err;
    // Everything printed before the prompt. The addresses of all five units must be in it,
    // including the two that will not be written.
    const std::string question = first.err.substr(0, first.err.find("[y/N]"));
    for (int nHost : {11, 12, 13, 14, 15})
        EXPECT_NE(question.find(Addr(nHost)), std::string::npos) << question;
    for (size_t k = 0; k < 3; ++k)
        EXPECT_TRUE(m_sim.WaitForImages(ids[k], 1, 5000));
    EXPECT_EQ(HistoryLines().size(), 3u);

    // The second run searches again and sees the versions reported after the first one.
    const QUIVO_RUN again = Site("--all --catalog " + CatalogPath() + " --yes --json");
    EXPECT_EQ(again.nStatus, 0) << ::testing::PrintToString(again);
    const auto units = UnitsOf(again);
    ASSERT_EQ(units.size(), 5u) << again.out;
    for (int nHost : {11, 12, 13, 14})
        EXPECT_EQ(units.at(Addr(nHost))["status"], "up-to-date") << units.at(Addr(nHost)).dump();
    EXPECT_EQ(units.at(Addr(15))["status"], "no-image");
    EXPECT_EQ(again.err.find("[y/N]"), std::string::npos) << "nothing to ask";
    // The simulator's count covers both runs, so 1 for the first three units means that the second
    // run sent them nothing more.
    for (size_t k = 0; k < ids.size(); ++k)
        EXPECT_EQ(m_sim.Images(ids[k]).size(), k < 3 ? 1u : 0u);
    EXPECT_EQ(HistoryLines().size(), 3u) << "a unit not written leaves no history line";
}

// With --verify, a unit that comes back with another version than its image's
// was written, but not as planned.
TEST_F(SiteCliTest, AUnitBackWithTheOldVersionIsWrongVersion)
{
    // Host 11 has no verafter and goes on reporting 2.10 after its image; host 12 changes to 2.20.
    std::vector<int> ids = {AddSimUnit(11, "type=S ver=210 model=1 mode=1"),
                            AddSimUnit(12, "type=S ver=210 model=1 mode=1 verafter=220")};
    StartSim();
    WriteCatalog();

    // With --verify the run looks at each unit's version after the write, here for up to 20
    // seconds.
    const QUIVO_RUN run = Site("--all --catalog " + CatalogPath() + " --verify --verify-timeout 20 --yes --json");
    EXPECT_EQ(run.nStatus, 7) << ::testing::PrintToString(run);
    const auto units = UnitsOf(run);
    ASSERT_EQ(units.size(), 2u) << run.out;
    const JSON& stale = units.at(Addr(11));
    EXPECT_EQ(stale["status"], "wrong-version") << stale.dump();
    EXPECT_EQ(stale["exit_status"], 7);
    // The transfer itself succeeded, so the result is 0 although the unit's status and exit status
    // say otherwise.
    EXPECT_EQ(stale["result"], 0);
    EXPECT_EQ(stale["new_version"], "2.10");
    EXPECT_EQ(stale["image_version"], "2.20");
    EXPECT_NE(stale["detail"].get<std::string>().find("not the image's 2.20"), std::string::npos) << stale.dump();
    EXPECT_EQ(units.at(Addr(12))["status"], "ok");
    EXPECT_EQ(units.at(Addr(12))["new_version"], "2.20");
    // Both units received their image once: the wrong version is reported and not answered with
    // another write.
    for (int id : ids)
        EXPECT_EQ(m_sim.Images(id).size(), 1u);
}

struct SITE_USAGE_ROW {
    const char* pszName;
    // May hold @CATALOG@ and @IMAGE@, as the paths in the temporary folder are known only when the
    // test runs.
    std::string strArgs;
    std::string strError;
};

void PrintTo(const SITE_USAGE_ROW& row, std::ostream* os)
{
    *os << row.pszName;
}

// Each row is a set of arguments that contradict one another or lack something.
class SiteUsageTest : public SiteCliTest, public ::testing::WithParamInterface<SITE_USAGE_ROW> {};

TEST_P(SiteUsageTest, EndsWith64BeforeAnyTraffic)
{
    const SITE_USAGE_ROW& row = GetParam();
    // This unit could be written, so the run would cause traffic if the arguments were accepted.
    const int id = AddSimUnit(11, "type=S ver=210 model=1 mode=1");
    StartSim();
    WriteCatalog();
    std::string args = row.strArgs;
    // Works on a copy of the row's arguments; 9 and 7 are the lengths of the two placeholders.
    for (size_t at; (at = args.find("@CATALOG@")) != std::string::npos;)
        args.replace(at, 9, CatalogPath());
    for (size_t at; (at = args.find("@IMAGE@")) != std::string::npos;)
        args.replace(at, 7, m_catalogDir + "/QZ_2.20.bin");
    // With --yes added no question can stop the run, so the status comes from the arguments.
    const QUIVO_RUN run = Site(args + " --yes");
    EXPECT_EQ(run.nStatus, 64) << ::testing::PrintToString(run);
    EXPECT_NE(run.err.find(row.strError), std::string::npos) << run.err;
    EXPECT_TRUE(m_sim.Requests().empty()) << "nothing was searched";
    EXPECT_TRUE(NothingSent({id}));
}

// An image source is needed, and only one: both a missing and a doubled source give the same
// message. The other rows pair options that exclude each other or, for --allow-older, leave out
// the catalog it depends on.
INSTANTIATE_TEST_SUITE_P(
    Rows, SiteUsageTest,
    ::testing::Values(
        SITE_USAGE_ROW{"UnlockWithCatalog", "--all --catalog @CATALOG@ --unlock", "--unlock cannot go with --catalog"},
        SITE_USAGE_ROW{"FileAndCatalog", "--all --catalog @CATALOG@ --file @IMAGE@", "one image source"},
        SITE_USAGE_ROW{"NoImageSource", "--all", "one image source"},
        SITE_USAGE_ROW{"AllAndUnit", "--all --unit 127.0.0.1 --catalog @CATALOG@", "or --all, not both"},
        SITE_USAGE_ROW{"AllowOlderWithoutCatalog", "--all --file @IMAGE@ --allow-older", "--allow-older needs"},
        SITE_USAGE_ROW{"AllAdaptersAndLocal", "--all --catalog @CATALOG@ --all-adapters", "excludes"}),
    [](const auto& p) { return std::string(p.param.pszName); });

// quivo catalog DIR: the .bin files sorted by name, the versions their names
// carry, each SHA-256 as OpenSSL computes it; other names get a warning.
TEST(CatalogCommand, ListsTheImagesOfAFolderWithTheirDigests)
{
    // The folder holds what the command must tell apart: two images with a version in the name,
    // one without, a text file, and a directory whose name ends in .bin.
    CTempDir dir;
    const std::vector<uint8_t> qz = ImageBytes(3000, 1);
    const std::vector<uint8_t> jx = ImageBytes(1024, 2);
    const std::vector<uint8_t> odd = ImageBytes(77, 3);
    dir.Write("QZ_2.20.bin", qz);
    dir.Write("JX_1.20.bin", jx);
    dir.Write("QZ_latest.bin", odd);
    dir.Write("notes.txt", {'x'});
    std::filesystem::create_directories(dir.Path() + "/old.bin");
    // The error file lies in the listed folder too, but does not end in .bin and so cannot appear
    // in the list.
    const std::string errPath = dir.Path() + "/stderr.txt";
    int nStatus = -1;
    const std::string out =
        RunCommand(std::string(QUIVO_CLI_PATH) + " catalog " + dir.Path() + " 2>" + errPath, &nStatus);
    std::stringstream err;
    err << std::ifstream(errPath).rdbuf();
    EXPECT_EQ(nStatus, 0) << err.str();

    // Arrays are compared in order, so this also checks the sorting by name. The image without a
    // version in its name has no version key at all, while its digest is still given.
    const JSON expected = {{"images",
                            {{{"file", "JX_1.20.bin"}, {"version", "1.20"}, {"sha256", Sha256Hex(jx)}},
                             {{"file", "QZ_2.20.bin"}, {"version", "2.20"}, {"sha256", Sha256Hex(qz)}},
                             {{"file", "QZ_latest.bin"}, {"sha256", Sha256Hex(odd)}}}}};
    const JSON got = JSON::parse(out, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << out;
    EXPECT_EQ(got, expected) << out;
    EXPECT_NE(err.str().find("QZ_latest.bin: no version in the name"), std::string::npos) << err.str();
    // The warning is for the odd name alone; a well-named image is not mentioned on standard
    // error.
    EXPECT_EQ(err.str().find("JX_1.20.bin"), std::string::npos) << err.str();

    // A folder that does not exist and a path that is a plain file both end with 64, the status
    // for wrong arguments.
    RunCommand(std::string(QUIVO_CLI_PATH) + " catalog " + dir.Path() + "/none 2>/dev/null", &nStatus);
    EXPECT_EQ(nStatus, 64);
    RunCommand(std::string(QUIVO_CLI_PATH) + " catalog " + dir.Path() + "/notes.txt 2>/dev/null", &nStatus);
    EXPECT_EQ(nStatus, 64);
}

} // namespace
