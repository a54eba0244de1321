#pragma once
// Answering a unit's challenge: the MD5 scheme for a 32-character nonce, the
// SHA-256 scheme with PBKDF2 for any other length.
#include <cstdint>
#include <string>

#include "update/digest.h"

constexpr uint32_t AUTH_PBKDF2_ITERATIONS = 10000;
// The SHA-256 scheme's client nonce: the same for every upload, sent in the clear.
constexpr const char* AUTH_FIXED_CLIENT_NONCE = "f51fbd6f96a3b7a807041892ba0c16d73f6766bc5d5c9eb3377c806b734b7169";

// Yields the client nonce and the response for the unit's nonce, with the
// update password the write was prepared with (the setting is never read here).
// Logs nothing; a failed MD5 digest is told to digestError.
void AnswerAuthChallenge(const char* pszNonce, const char* pszPath, uint32_t dwSize, const char* pszMd5,
                         const char* pszUnitAddr, const std::string& password, std::string* pClientNonce,
                         std::string* pResponse, const DIGEST_ERROR_REPORT& digestError = {});

// The SHA-256 scheme's response.
std::string BuildAuthResponse(std::string password, std::string clientNonce, std::string nonce);

// The AuthPassword setting: QUIVO_AUTH_PASSWORD, else the first line of
// $XDG_CONFIG_HOME/quivo-updater/auth-password (refused when group or others
// can read it). Empty when not set. Returns false with a message in *pError
// when the file exists but is refused or unreadable. Read once per write (once
// per run for several units) and handed on: a setting that changes meanwhile
// must not give the challenge another password than the checks saw.
bool LoadAuthPassword(std::string* pPassword, std::string* pError);
// Where the password file is looked for (empty when there is no home folder).
std::string AuthPasswordFilePath();
