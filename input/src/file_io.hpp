// Durable file writes for controls.json: the platform side puts complete,
// flushed files in place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace krvl::input::file_io {

// Creates or truncates `path`, writes `data`, flushes it to the disk and
// closes it. On failure nothing that this call created is left behind and
// `error` holds the reason.
bool write_flushed(const std::filesystem::path& path, std::string_view data, std::string& error);

// Moves `from` over `to` (replacing it) and does not return before the
// move is on the disk.
bool replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a regular file; errors are ignored.
void remove_file(const std::filesystem::path& path);

unsigned long process_id();

} // namespace krvl::input::file_io
