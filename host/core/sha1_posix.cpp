// SHA-1 through OpenSSL's libcrypto.

#include "host/rom_loader.hpp"

#include <openssl/evp.h>

namespace krvl {

// EVP_Digest returns 1 on success and reports the digest length; a length other than the array's
// size also counts as failure, so only a full digest is returned.
std::optional<Sha1Digest> sha1(std::span<const std::uint8_t> bytes) {
    Sha1Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

std::string_view sha1_failure_text() { return "The system could not validate the ROM hash."; }

} // namespace krvl
