/*
 * Builds the portable half of the durable write policy on platform:: primitives. write_flushed,
 * sync_file and move_over wrap single platform calls, and the last two go through
 * retry_while_held. copy_over and replace_contents write a flushed file beside the target under
 * unique_temp_path, then move it over the target, and remove that file if the move fails.
 */
#include "krvl/durable_file.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "durable_file_platform.hpp"

namespace krvl::durable {

namespace {

// Waits between attempts at a refused replacement: about two seconds in all,
// short at first so that a scanner's brief look costs little.
constexpr std::array<std::chrono::milliseconds, 9> retry_waits{
    std::chrono::milliseconds{10},  std::chrono::milliseconds{20},  std::chrono::milliseconds{40},
    std::chrono::milliseconds{80},  std::chrono::milliseconds{160}, std::chrono::milliseconds{320},
    std::chrono::milliseconds{500}, std::chrono::milliseconds{500}, std::chrono::milliseconds{500}};

bool is_regular(const std::filesystem::path& path) {
    std::error_code ec;
    // Any error while checking counts as not a regular file.
    return std::filesystem::is_regular_file(path, ec);
}

// Each failure gets its own code: no regular file gives no_such_file_or_directory, a failed open
// gives permission_denied whatever the real cause, and a read error gives io_error.
bool read_whole_file(const std::filesystem::path& path, std::vector<char>& bytes, std::error_code& error) {
    if (!is_regular(path)) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::make_error_code(std::errc::permission_denied);
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = std::make_error_code(std::errc::io_error);
        return false;
    }
    return true;
}

} // namespace

// Makes up to ten attempts: the first, then one after each of the nine waits, which add up to 2130
// ms. The loop stops early on success or on an error that is not transient.
std::error_code retry_while_held(const std::function<std::error_code()>& attempt) {
    std::error_code error = attempt();
    for (const std::chrono::milliseconds wait : retry_waits) {
        if (!error || !platform::is_transient(error)) {
            break;
        }
        std::this_thread::sleep_for(wait);
        error = attempt();
    }
    return error;
}

bool write_flushed(const std::filesystem::path& path, std::span<const std::byte> bytes, Failure* failure) {
    Failure local;
    // The caller's Failure is written only on failure and is left as it was on success.
    const bool ok = platform::write_flushed(path, bytes, local);
    if (!ok && failure != nullptr) {
        *failure = local;
    }
    return ok;
}

bool write_flushed(const std::filesystem::path& path, std::string_view text, Failure* failure) {
    // The text's bytes are written as they are, with no terminating zero.
    return write_flushed(path, std::as_bytes(std::span(text.data(), text.size())), failure);
}

bool sync_file(const std::filesystem::path& path, std::error_code& error) {
    error = retry_while_held([&] { return platform::sync_file(path); });
    return !error;
}

bool move_over(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) {
    if (!is_regular(from)) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return false;
    }
    std::error_code ignored;
    // A folder as the target fails at once instead of going through the retries.
    if (std::filesystem::is_directory(to, ignored)) {
        // Some systems answer "access denied" here, which is no reason to wait.
        error = std::make_error_code(std::errc::is_a_directory);
        return false;
    }
    error = retry_while_held([&] { return platform::rename_over(from, to); });
    return !error;
}

bool copy_over(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) {
    std::vector<char> bytes;
    if (!read_whole_file(from, bytes, error)) {
        return false;
    }
    const std::filesystem::path temp = unique_temp_path(to);
    Failure failure;
    if (!write_flushed(temp, std::as_bytes(std::span(bytes.data(), bytes.size())), &failure)) {
        error = failure.error;
        return false;
    }
    if (!move_over(temp, to, error)) {
        // Only the move can leave the temporary file behind; per its contract, write_flushed
        // removes its own file when it fails.
        remove_file(temp);
        return false;
    }
    return true;
}

bool replace_contents(const std::filesystem::path& target, std::span<const std::byte> bytes, Failure* failure) {
    const std::filesystem::path temp = unique_temp_path(target);
    if (!write_flushed(temp, bytes, failure)) {
        return false;
    }
    std::error_code error;
    if (!move_over(temp, target, error)) {
        remove_file(temp);
        if (failure != nullptr) {
            *failure = Failure{Step::replace, error};
        }
        return false;
    }
    return true;
}

void remove_file(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a symbolic link is removed rather than judged by
    // what it points to.
    const std::filesystem::file_status status = std::filesystem::symlink_status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
        std::filesystem::remove(path, ec);
    }
}

std::filesystem::path unique_temp_path(const std::filesystem::path& target) {
    // Atomic, so threads writing at the same time get distinct names, for example
    // "save.dat.4242.0.tmp" and then "save.dat.4242.1.tmp".
    static std::atomic<unsigned long> counter{0};
    std::filesystem::path temp = target;
    temp += "." + std::to_string(process_id()) + "." + std::to_string(counter.fetch_add(1)) + ".tmp";
    return temp;
}

std::string error_text(const std::error_code& error) { return platform::error_text(error); }

unsigned long process_id() { return platform::process_id(); }

} // namespace krvl::durable
