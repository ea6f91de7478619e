// SHA-1 through Windows CNG (bcrypt).

#include "host/rom_loader.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>

namespace krvl {

namespace {

// NTSTATUS codes below zero are errors; success and informational codes count as success.
bool failed(NTSTATUS status) { return status < 0; }

} // namespace

std::optional<Sha1Digest> sha1(std::span<const std::uint8_t> bytes) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (failed(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA1_ALGORITHM, nullptr, 0))) {
        return std::nullopt;
    }
    std::optional<Sha1Digest> result;
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!failed(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        bool ok = true;
        // One call for images up to 4 GiB; larger ranges are fed in pieces.
        std::size_t done = 0;
        while (ok && done < bytes.size()) {
            // BCryptHashData takes a ULONG length, so each call hashes at most ULONG_MAX bytes; an
            // empty span skips the loop and finishes the hash of no data.
            const std::size_t piece = std::min<std::size_t>(bytes.size() - done, ULONG_MAX);
            ok = !failed(BCryptHashData(hash, const_cast<PUCHAR>(bytes.data() + done), static_cast<ULONG>(piece), 0));
            done += piece;
        }
        Sha1Digest digest{};
        // Any failed step leaves result empty, so the caller gets nullopt rather than a partial
        // digest.
        if (ok && !failed(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
            result = digest;
        }
        // The hash handle is destroyed before the provider it was created from is closed, on both
        // success and failure.
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return result;
}

std::string_view sha1_failure_text() { return "Windows could not validate the ROM hash."; }

} // namespace krvl
