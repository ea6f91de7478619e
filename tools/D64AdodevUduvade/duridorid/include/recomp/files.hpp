#pragma once
// Files written with a backup.
//
// For a target path P the writer fills P + ".temp", then commits: the current
// P (if any) is copied to P + ".bak", the temporary file is flushed to disk and
// moved over P in one atomic step. P therefore always holds either the old or
// the new complete contents, and P + ".bak" holds the version that the last
// commit replaced. Readers open P and fall back to P + ".bak".
//
// Usage:
//   std::ofstream out = recomp::open_output_file_with_backup(path, std::ios::binary);
//   if (out.is_open()) {
//       out.write(...);
//       ok = recomp::finalize_output_file_with_backup(path, out);  // closes `out`
//   }

#include <filesystem>
#include <fstream>
#include <ios>
#include <string_view>

namespace recomp {

// Opens P + ".temp" for writing with `mode` plus output (created or truncated).
// The caller tests whether it opened.
std::ofstream open_output_file_with_backup(const std::filesystem::path& path,
                                           std::ios_base::openmode mode = std::ios_base::out);

// Commits P + ".temp" over P. The temporary file must be closed. Returns false
// (P unchanged, P + ".temp" left in place) when the temporary file is missing
// or not a regular file, when P cannot be copied to P + ".bak", when the data
// cannot be flushed to disk, or when the replacement fails. Nothing throws.
bool finalize_output_file_with_backup(const std::filesystem::path& path);

// Closes `written` (the stream returned by open_output_file_with_backup for the
// same path) and commits only when every write to it succeeded, including the
// final flush on close. A stream that failed leaves P untouched, removes the
// incomplete temporary file and returns false.
bool finalize_output_file_with_backup(const std::filesystem::path& path, std::ofstream& written);

// Opens P with `mode` plus input; when that fails, returns
// open_input_backup_file(path, mode), whatever its state.
std::ifstream open_input_file_with_backup(const std::filesystem::path& path,
                                          std::ios_base::openmode mode = std::ios_base::in);

// Opens P + ".bak" with `mode` plus input; the caller tests whether it opened.
std::ifstream open_input_backup_file(const std::filesystem::path& path,
                                     std::ios_base::openmode mode = std::ios_base::in);

// Whether a name that came from outside (a mod's manifest or code) is one
// plain file or folder name: not empty, not "." or "..", and without a slash,
// '\', ':' or NUL. Joined to a folder, such a name stays inside it on every
// platform: it can be no path, no drive and no absolute name.
bool is_plain_file_name(std::string_view name);

// Why `name` cannot be the name of one file of its own on both Windows and
// POSIX systems; empty when it can. Besides what is_plain_file_name refuses,
// it refuses what Windows does not allow or reads as another name: control
// characters, the characters < > " | ? *, a final dot or space (Windows drops
// them, so "a." names the file "a"), and the device names CON, PRN, AUX, NUL,
// COM0-COM9 and LPT0-LPT9 (also COM and LPT with a superscript 1, 2 or 3), in
// any letter case and with any extension ("nul.txt"). The result describes the
// problem in words that follow the name, as in "is empty".
std::string_view file_name_problem(std::string_view name);

} // namespace recomp
