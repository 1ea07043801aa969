// Ed25519 signatures (OpenSSL EVP) for release information.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"

namespace qx {

// True when `signature` (64 bytes) is a valid Ed25519 signature of `message`
// under `public_key` (the raw 32 key bytes). Any malformed input is false.
bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature);

// Signs `message` with the Ed25519 private key in `private_pem` (PKCS#8 PEM).
// For the release tools and tests; the program itself only verifies.
Result<std::string> SignEd25519(std::string_view private_pem, std::string_view message);

// The text a release signature covers: the command name, the version, the
// platform, the executable's size and its SHA-256 digest (raw bytes, written
// in hex), one per line after a format line.
std::string ReleaseSigningText(std::string_view cmd, std::string_view version, std::string_view platform,
                               int64_t size, std::string_view sha256);

// The raw 32-byte public key of the Ed25519 private key in `private_pem`.
Result<std::string> Ed25519PublicKey(std::string_view private_pem);

}  // namespace qx
