#pragma once
// Replacing a file by a complete, flushed copy: the bytes go to a temporary
// file next to the target, which is flushed to disk and then renamed over it.

#include <cstddef>
#include <filesystem>
#include <span>

namespace krvl {

bool replace_file_contents(const std::filesystem::path& file, std::span<const std::byte> bytes);

} // namespace krvl
