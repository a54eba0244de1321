#pragma once
// The simulated units' digests, as lowercase hex. On Linux they come straight
// from OpenSSL, apart from the program's own digest code, so that a mistake
// there cannot hide behind the same mistake here. Windows has no OpenSSL: there
// the platform's provider answers through the digest library.
#include <string>

std::string UnitMd5Hex(const std::string& data);
// An empty text yields an empty text.
std::string UnitSha256Hex(const std::string& text);
// PBKDF2-HMAC-SHA-256 with a 32-byte key; an empty password or salt yields an empty text.
std::string UnitPbkdf2Hex(const std::string& password, const std::string& salt, int nIterations);
