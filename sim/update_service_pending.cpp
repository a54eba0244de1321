// Stand-in until the update service lands.
#include "sim/update_service.h"

// Gives the service an empty state and a Start that returns 0 without listening, so no image is
// ever received.
struct CUpdateService::STATE {};
CUpdateService::CUpdateService() = default;
CUpdateService::~CUpdateService() = default;
int CUpdateService::Start(const std::string&, uint16_t, const SIM_UPDATE_CONFIG&,
                          std::function<void(const std::vector<uint8_t>&)>)
{
    return 0;
}
void CUpdateService::Stop() {}
