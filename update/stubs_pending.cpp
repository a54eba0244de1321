// Stand-ins until the upload lands.
#include "update/auth.h"
#include "update/firewall.h"
#include "update/result_codes.h"
#include "update/upload.h"
#include "update/write_command.h"
#include "update/write_rules.h"

// Each function ignores its arguments and returns a constant or nothing, without touching a file,
// a socket or an output parameter.
std::string ResultMessage(int) { return {}; }
// The result is 3, not RESULT_OK, so no caller can take it for a finished write.
int UploadFirmware(const char*, const char*, const char*, const UPLOAD_SINK&, const UPLOAD_OPTIONS&) { return RESULT_INTERNAL_ERROR; }
// Both output strings keep whatever the caller had in them.
void AnswerAuthChallenge(const char*, const char*, uint32_t, const char*, const char*, std::string*, std::string*) {}
std::string BuildAuthResponse(std::string, std::string, std::string) { return {}; }
bool LoadAuthPassword(std::string*, std::string*) { return false; }
std::string AuthPassword() { return {}; }
FIRMWARE_RULE FirmwareRuleFor(const DEVICE_INFO&) { return {}; }
std::string FirmwareFileFilter(const std::string&, bool) { return {}; }
bool FirmwareNameMatches(const std::string&, const std::string&) { return false; }
// The callback never runs and the int behind the pointer stays unwritten, so only the -1 carries
// information.
int CheckFirewall(const char*, const std::function<void(const std::string&)>&, int*, uint16_t) { return -1; }
int PrepareWrite(const DEVICE_INFO*, int, const char*, bool, const WRITE_PROMPTS&, std::string*, int*, uint16_t) { return WRITE_STOPPED; }
