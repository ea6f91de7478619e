// Writing the generated files: only those whose content changed, each
// through a complete, flushed temporary file that replaces the target.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "program.hpp"

namespace krvl_translate {

namespace {

// Compares the whole file byte for byte with the new text; a missing or unreadable file counts as
// different, so it gets written.
bool same_content(const std::filesystem::path& file, const std::string& text) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    const std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return current == text;
}

std::optional<Error> replace_file(const std::filesystem::path& target, const std::string& text) {
    // The temporary sits in the same folder as the target, so the rename below swaps in a complete
    // file and a failed write never leaves a half-written target.
    const std::filesystem::path temp = target.string() + ".tmp";
    std::FILE* f = std::fopen(temp.string().c_str(), "wb");
    if (f == nullptr) return Error{fmt::format("cannot create {}", temp.string())};
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool flushed = std::fflush(f) == 0;
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    // All three results are checked, since a failed write may surface only at flush or close; the
    // partial temporary is then deleted.
    if (!written || !flushed || !closed) {
        std::filesystem::remove(temp, ec);
        return Error{fmt::format("cannot write {}", temp.string())};
    }
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return Error{fmt::format("cannot replace {}", target.string())};
    }
    return std::nullopt;
}

} // namespace

std::optional<Error> write_output(const Output& output, const std::filesystem::path& dir, size_t& written) {
    written = 0;
    std::error_code ec;
    // Also creates missing parent folders; the is_directory check catches a path that exists but
    // is not a folder.
    std::filesystem::create_directories(dir, ec);
    if (ec || !std::filesystem::is_directory(dir)) {
        return Error{fmt::format("cannot create the output folder {}", dir.string())};
    }
    // Stops at the first file that cannot be replaced; written then counts only the files replaced
    // before it.
    for (const auto& [name, text] : output.files) {
        const std::filesystem::path target = dir / name;
        if (same_content(target, text)) continue;
        if (auto e = replace_file(target, text)) return e;
        written++;
    }
    return std::nullopt;
}

std::string sha1_hex(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Returns an empty string if the digest fails or is not SHA-1's 20 bytes; otherwise each byte
    // becomes two upper-case hex digits, 40 in all.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length != 20) {
        return {};
    }
    std::string hex;
    for (unsigned int i = 0; i < length; i++) hex += fmt::format("{:02X}", digest[i]);
    return hex;
}

} // namespace krvl_translate
