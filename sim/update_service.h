#pragma once
// A simulated unit's network update service: UDP invitation (and challenge),
// then a TCP connection back to the PC that receives the image.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum SIM_AUTH : int {
    SIM_AUTH_NONE = 0,        // answers "OK"
    SIM_AUTH_MD5,             // "AUTH " and a 32-character nonce
    SIM_AUTH_SHA256,          // "AUTH " and a nonce of another length
};

enum SIM_UPDATE_FAULT : int {
    SIM_UPDATE_OK = 0,
    // (the update service adds its fault modes here)
};

struct SIM_UPDATE_CONFIG {
    SIM_AUTH eAuth = SIM_AUTH_NONE;
    std::string strPassword;              // the unit's update password
    SIM_UPDATE_FAULT eFault = SIM_UPDATE_OK;
};

class CUpdateService {
public:
    CUpdateService();
    ~CUpdateService();
    CUpdateService(const CUpdateService&) = delete;
    CUpdateService& operator=(const CUpdateService&) = delete;

    // Listens on UDP wPort at pszAddr. onImage runs after an image was received
    // in full with the right size and MD5. Returns 0 or the socket error number.
    int Start(const std::string& addr, uint16_t wPort, const SIM_UPDATE_CONFIG& config,
              std::function<void(const std::vector<uint8_t>& image)> onImage = {});
    void Stop();

private:
    struct STATE;
    std::unique_ptr<STATE> m_pState;
};
