#include "json_file.hpp"

#include <exception>

namespace recomp {

namespace {

// Whether the stream's file is larger than a settings file may be. Leaves the
// stream at its start, or failed when it cannot be measured.
bool too_large(std::ifstream& stream) {
    stream.seekg(0, std::ios_base::end);
    const std::streamoff size = stream.tellg();
    stream.seekg(0, std::ios_base::beg);
    return size > max_json_file_bytes;
}

} // namespace

std::optional<nlohmann::json> read_json_file(std::ifstream& stream, AfterJsonValue after_value) {
    if (!stream.is_open() || !stream.good() || too_large(stream) || !stream.good()) {
        return std::nullopt;
    }
    // Besides the JSON library's own errors, reading a folder raises the
    // stream's failure and a tree too large for memory std::bad_alloc.
    try {
        if (after_value == AfterJsonValue::Refused) {
            return nlohmann::json::parse(stream);
        }
        nlohmann::json result;
        stream >> result;
        return result;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace recomp
