#pragma once
// The demo: one simulated unit of each kind on a loopback address block of
// its own, and a temporary folder with a sample image for every firmware
// prefix. Nothing leaves the machine; a second demo or a test run beside it
// gets another block and another discovery port.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "discovery/unit_endpoints.h"
#include "sim/address_pool.h"
#include "sim/simulator.h"

// The PC's side of the demo, shown first in the window's adapter selector.
constexpr const char* DEMO_LOCAL_ADDR = "127.0.0.2";
constexpr const char* DEMO_ADAPTER_NAME = "demo";
// The PC's side and the units' blocks share the loopback network, 127.0.0.0/8.
constexpr const char* DEMO_LOCAL_MASK = "255.0.0.0";
// A password the user set here is taken for the demo's units too.
constexpr const char* DEMO_PASSWORD_VARIABLE = "QUIVO_AUTH_PASSWORD";
// The units answer a little late, so that a write's progress can be watched.
constexpr int DEMO_UNIT_ANSWER_DELAY_MS = 15;
constexpr int DEMO_SAMPLE_SIZE = 96 * 1024;

struct DEMO_SAMPLE {
    std::string strPrefix;     // the firmware prefix it carries
    std::string strPath;       // full path of the image
};

struct DEMO_UNIT {
    std::string strAddr;
    std::string strKind;       // what it shows, e.g. "QZ-M01 in update mode"
};

class CDemoUnits {
public:
    CDemoUnits();
    // Stops the units and removes the sample folder.
    ~CDemoUnits();
    CDemoUnits(const CDemoUnits&) = delete;
    CDemoUnits& operator=(const CDemoUnits&) = delete;

    // Reserves an address block, chooses the password of the units that ask for
    // one (see DemoPassword), starts the units and writes the samples. False
    // with the reason in *pError; nothing is left behind then.
    bool Start(std::string* pError);
    void Stop();

    // Where a search reaches the demo's units.
    UNIT_ENDPOINTS Endpoints() const;
    const std::string& SampleDir() const { return m_strSampleDir; }
    // The update password of the demo's units, for the writes to them; never shown.
    const std::string& Password() const { return m_strPassword; }
    const std::vector<DEMO_SAMPLE>& Samples() const { return m_samples; }
    // The sample with this prefix, or an empty text.
    std::string SampleFor(const std::string& prefix) const;
    const std::vector<DEMO_UNIT>& Units() const { return m_units; }
    CSimulator& Simulator() { return *m_pSim; }

private:
    bool WriteSamples(std::string* pError);
    void RemoveSamples();

    CAddressBlock m_block;
    std::unique_ptr<CSimulator> m_pSim;
    std::string m_strSampleDir;
    std::string m_strPassword;
    std::vector<DEMO_SAMPLE> m_samples;
    std::vector<DEMO_UNIT> m_units;
};

// DEMO_LOCAL_MASK in network byte order, as the adapter table holds a mask.
uint32_t DemoLocalMask();

// The password of the units that ask for one: QUIVO_AUTH_PASSWORD when the user
// has set it, else a fresh random one for this run. The demo hands it to its
// writes itself; it never reaches a real adapter's write. Never built in, never printed.
std::string DemoPassword();

// Ends the process on SIGINT or SIGTERM after removing the sample folder of
// the demo started last (the units go with the process).
void RemoveDemoSamplesOnSignal(const CDemoUnits& demo);
