#pragma once
// Reading one JSON settings file: an option file or the mods list file.
// Internal to the runtime (it brings in nlohmann/json).

#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

namespace recomp {

// Settings files are a few kilobytes. A larger one is not read at all: as a
// JSON tree it could take more memory than there is, and even freeing a tree
// that almost fitted needs memory of its own.
inline constexpr std::streamoff max_json_file_bytes = std::streamoff{16} << 20;

// What may follow the JSON value in the file, besides white space.
enum class AfterJsonValue {
    Ignored, // anything: only the value at the start is read
    Refused, // nothing: the whole file must be one JSON value
};

// The JSON value of the file open in `stream`. Nothing, and never an
// exception, for a stream that did not open, a file larger than
// max_json_file_bytes, text that is not JSON (or has content after its value
// that `after_value` refuses), a file that cannot be read (a folder standing
// at its path) or when memory runs out while parsing: such a file counts as
// having no content.
std::optional<nlohmann::json> read_json_file(std::ifstream& stream, AfterJsonValue after_value);

} // namespace recomp
