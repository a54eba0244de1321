/*
 * Builds the demo from a fixed table: Start reserves a block, adds one simulated unit per row,
 * starts the simulator and then writes the sample images. Stop undoes this in reverse and serves
 * as the clean-up for a failed Start, a restart and the destructor alike. Apart from the object's
 * own state, one file-wide string remembers which sample folder is registered for removal on a
 * stop signal, so that a normal stop can withdraw that registration.
 */
#include "sim/demo_units.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "discovery/unit_kinds.h"
#include "net/socket.h"
#include "platform/temp_files.h"


namespace {

constexpr int DEMO_PASSWORD_BYTES = 12;

constexpr size_t MAX_PREFIXES = 32;

// One row of the table; Start copies it into a SIM_UNIT. The host number has to be unique, because
// it forms both the address and the last byte of the MAC.
struct DEMO_KIND {
    int nHost;                 // the unit's address in the block
    char chType;
    uint8_t byVersion;
    uint8_t byModel;
    uint8_t byMode;
    uint8_t byPassword;
    int nRssi;
    SIM_AUTH eAuth;
    const char* pszKind;
};

// One of each kind; the S units in normal mode or with a password and the D unit
// with its switch at F show the write command's refusals.
constexpr DEMO_KIND DEMO_KINDS[] = {
    {11, 'L', 125, 0, 0, 0, -48, SIM_AUTH_NONE, "QUIVO Wi-Fi"},
    {12, 'W', 110, 24, 0, 0, 0, SIM_AUTH_NONE, "VR-A24 (type N)"},
    {13, 'T', 112, 0, 0, 0, 0, SIM_AUTH_NONE, "JX (type T)"},
    {14, 'S', 210, 1, 1, 0, 0, SIM_AUTH_NONE, "QZ-M01 in update mode"},
    {15, 'S', 210, 2, 0, 0, 0, SIM_AUTH_NONE, "QZ-M02 in normal mode"},
    {16, 'S', 205, 1, 1, 1, 0, SIM_AUTH_NONE, "QZ-M01 with a settings password"},
    {17, 'D', 105, 34, 3, 0, -61, SIM_AUTH_NONE, "VR-D34 (type D)"},
    {18, 'D', 105, 35, 15, 0, -70, SIM_AUTH_NONE, "VR-D35 with its switch at F"},
    {19, 'D', 120, 13, 2, 0, -55, SIM_AUTH_MD5, "VR-C13 asking for MD5 authentication"},
    {20, 'D', 121, 10, 4, 0, -66, SIM_AUTH_SHA256, "VR-C10 asking for SHA-256 authentication"},
};

// The sample folder that a stop request removes, if any.
std::string g_strStopFolder;

} // namespace

uint32_t DemoLocalMask()
{
    sockaddr_in mask{};
    MakeSockAddr(DEMO_LOCAL_MASK, 0, &mask);
    return mask.sin_addr.s_addr;
}

std::string DemoPassword()
{
    const char* psz = std::getenv(DEMO_PASSWORD_VARIABLE);
    // A variable that is set but empty counts as not set.
    if (psz != nullptr && psz[0] != '\0')
        return psz;
    std::random_device rd;
    static const char kDigits[] = "0123456789abcdef";
    std::string password;
    for (int i = 0; i < DEMO_PASSWORD_BYTES; ++i) {
        // Each random byte becomes two hex digits, high half first: 0xA7 adds "a7". Twelve bytes
        // make a password of 24 characters.
        unsigned v = rd() & 0xFFu;
        password += kDigits[v >> 4];
        password += kDigits[v & 0x0Fu];
    }
    return password;
}

CDemoUnits::CDemoUnits() = default;

CDemoUnits::~CDemoUnits()
{
    Stop();
}

bool CDemoUnits::Start(std::string* pError)
{
    // A second Start first drops the units and samples of the previous one. The address block
    // stays reserved, so the units come back at the same addresses.
    Stop();
    if (!m_block.Reserve()) {
        *pError = "no free loopback address block for the demo's units";
        return false;
    }
    m_strPassword = DemoPassword();
    const std::string& password = m_strPassword;
    m_pSim = std::make_unique<CSimulator>();
    m_units.clear();
    for (const DEMO_KIND& k : DEMO_KINDS) {
        SIM_UNIT u;
        u.strAddr = m_block.Address(k.nHost);
        u.chType = k.chType;
        u.byVersion = k.byVersion;
        u.byTextVersion = 1;
        u.byModel = k.byModel;
        u.byMode = k.byMode;
        u.byPassword = k.byPassword;
        // A first byte of 0x02 marks a locally administered address, so it can't match a
        // manufacturer's. Host 11 ends in 0B.
        const uint8_t abMac[6] = {0x02, 0x51, 0x56, 0x00, 0x00, static_cast<uint8_t>(k.nHost)};
        std::memcpy(u.abMac, abMac, sizeof(abMac));
        u.nRssi = k.nRssi;
        u.update.eAuth = k.eAuth;
        // Every unit gets the password, but eAuth decides whether it asks for one.
        u.update.strPassword = password;
        u.update.nSlowMs = DEMO_UNIT_ANSWER_DELAY_MS;
        m_pSim->AddUnit(u);
        m_units.push_back({u.strAddr, k.pszKind});
    }
    int rc = m_pSim->Start();
    if (rc != 0) {
        *pError = "the demo's units could not be started (network error " + std::to_string(rc) + ")";
        Stop();
        return false;
    }
    if (!WriteSamples(pError)) {
        Stop();
        return false;
    }
    return true;
}

// Can be called at any time and more than once: without a simulator or samples there is nothing to
// undo.
void CDemoUnits::Stop()
{
    if (m_pSim) {
        m_pSim->Stop();
        m_pSim.reset();
    }
    RemoveSamples();
    m_units.clear();
}

UNIT_ENDPOINTS CDemoUnits::Endpoints() const
{
    return m_pSim ? m_pSim->Endpoints() : UNIT_ENDPOINTS{};
}

std::string CDemoUnits::SampleFor(const std::string& prefix) const
{
    for (const DEMO_SAMPLE& s : m_samples) {
        if (s.strPrefix == prefix)
            return s.strPath;
    }
    return {};
}

bool CDemoUnits::WriteSamples(std::string* pError)
{
    m_strSampleDir = MakeTempFolder("quivo-demo-");
    if (m_strSampleDir.empty()) {
        *pError = "the demo's sample folder could not be made in " + TempFolderBase();
        return false;
    }
    // A sample for every firmware prefix the unit kinds know.
    const char* apszPrefixes[MAX_PREFIXES];
    const size_t nPrefixes = AllFirmwarePrefixes(apszPrefixes, MAX_PREFIXES);
    for (size_t k = 0; k < nPrefixes; ++k) {
        const char* pszPrefix = apszPrefixes[k];
        // A recognisable head, then bytes that look like an image.
        std::vector<uint8_t> data(DEMO_SAMPLE_SIZE);
        std::string head = std::string("QUIVO demo firmware image for ") + pszPrefix + "\n";
        // The head has to be shorter than DEMO_SAMPLE_SIZE, since the copy isn't checked against
        // the buffer.
        std::memcpy(data.data(), head.data(), head.size());
        uint32_t x = 0x2545F491u;
        for (size_t i = head.size(); i < data.size(); ++i) {
            // A xorshift generator, whose state never becomes 0 from a nonzero start. The fixed
            // start value gives a prefix the same image on every run.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            data[i] = static_cast<uint8_t>(x);
        }
        std::string path = m_strSampleDir + "/" + pszPrefix + "_demo.bin";
        if (!WriteNewFile(path, data)) {
            *pError = "the sample image " + path + " could not be written";
            return false;
        }
        // Listed only once written; if a later sample fails, Start calls Stop, which removes those
        // listed here.
        m_samples.push_back({pszPrefix, path});
    }
    return true;
}

void CDemoUnits::RemoveSamples()
{
    // Only the demo whose folder is registered withdraws the registration; stopping another demo
    // leaves it in place.
    if (!g_strStopFolder.empty() && m_strSampleDir == g_strStopFolder) {
        ForgetRemovalOnStop();
        g_strStopFolder.clear();
    }
    for (const DEMO_SAMPLE& s : m_samples)
        RemoveFileQuietly(s.strPath);
    m_samples.clear();
    if (!m_strSampleDir.empty())
        RemoveFolderQuietly(m_strSampleDir);
    m_strSampleDir.clear();
}

// Call it after a successful Start: the file list and folder are taken as they are now, and both
// are empty before that.
void RemoveDemoSamplesOnSignal(const CDemoUnits& demo)
{
    std::vector<std::string> files;
    for (const DEMO_SAMPLE& s : demo.Samples())
        files.push_back(s.strPath);
    g_strStopFolder = demo.SampleDir();
    RemoveOnStop(files, demo.SampleDir());
}
