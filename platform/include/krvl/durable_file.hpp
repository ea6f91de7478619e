#pragma once
// Durable file writes: every file this program writes for the user (saves,
// krvl.ini, controls.json, configuration and mod lists, screenshots) reaches
// the disk through these calls, with one policy:
//
// - the data of a new file is forced to the disk before the file takes the
//   target's name (data sync);
// - the target is replaced in one atomic step (a rename within its folder),
//   so it names either the old or the new complete contents, never a torn
//   mix, and the folder entry is forced to the disk after it (folder sync);
// - system calls interrupted by a signal are repeated (EINTR);
// - a replacement refused because another program has the target open (an
//   antivirus scanner, the search indexer, a backup or sync tool) is tried
//   again for about two seconds, and a read-only target is made writable
//   first;
// - on any failure the target keeps its old contents and no temporary file
//   made by the call is left behind.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace krvl::durable {

// The step of a write that failed, for callers that word their own messages.
enum class Step { create, write, sync, close, replace };

struct Failure {
    Step step = Step::create;
    std::error_code error;
};

// Creates or truncates `path`, writes all of `bytes`, forces them to the disk
// and closes the file. On failure the file is removed and `failure` (when
// given) says which step failed and why.
bool write_flushed(const std::filesystem::path& path, std::span<const std::byte> bytes,
                   Failure* failure = nullptr);
bool write_flushed(const std::filesystem::path& path, std::string_view text, Failure* failure = nullptr);

// Forces the data of an existing regular file to the disk; like move_over it
// waits for another program that holds the file.
bool sync_file(const std::filesystem::path& path, std::error_code& error);

// Moves the regular file `from` over `to` in one atomic step, replacing an
// existing file, and forces the folder entry to the disk. Refusals caused by
// another program holding `to` are retried for about two seconds; a
// read-only `to` is made writable first. On failure `from` and `to` are as
// they were. `from` must already be on the disk (write_flushed, sync_file).
bool move_over(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error);

// Replaces `to` by a complete, flushed copy of the regular file `from`: the
// copy is made beside `to` and then moved over it. On failure `to` is as it
// was and no temporary file is left.
bool copy_over(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error);

// Replaces `target` by a complete, flushed file holding `bytes`, written
// beside it under a temporary name and then moved over it.
bool replace_contents(const std::filesystem::path& target, std::span<const std::byte> bytes,
                      Failure* failure = nullptr);

// Runs `attempt` and, while it fails for a reason that ends when another
// program lets go of the file (Windows: sharing, lock or access refused),
// runs it again with the waits of move_over. Returns the last error. For
// writes that go through a system API of their own (the profile API of
// krvl.ini) rather than through the calls above.
std::error_code retry_while_held(const std::function<std::error_code()>& attempt);

// Removes a file that is not a folder; errors are ignored.
void remove_file(const std::filesystem::path& path);

// A path beside `target` that no other call of this process uses and that no
// other process picks: target + "." + process id + "." + a counter + ".tmp".
std::filesystem::path unique_temp_path(const std::filesystem::path& target);

// The reason of a failed system call as this program words it: the C
// library's text on POSIX systems, "error " + the code on Windows.
std::string error_text(const std::error_code& error);

unsigned long process_id();

} // namespace krvl::durable
