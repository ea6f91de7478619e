#pragma once
// Platform side of the durable file writes (durable_file_posix.cpp /
// durable_file_win32.cpp). Each call makes one attempt; the retry policy is
// in durable_file.cpp.

#include <filesystem>
#include <span>
#include <system_error>

#include "krvl/durable_file.hpp"

namespace krvl::durable::platform {

// write_flushed of the public header, one attempt.
bool write_flushed(const std::filesystem::path& path, std::span<const std::byte> bytes, Failure& failure);

std::error_code sync_file(const std::filesystem::path& path);

// One attempt at the atomic move of `from` over `to`, including what makes
// the move durable on this platform. A read-only `to` is made writable first.
std::error_code rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// True for refusals that end when another program lets go of the file.
bool is_transient(const std::error_code& error);

std::string error_text(const std::error_code& error);

unsigned long process_id();

} // namespace krvl::durable::platform
