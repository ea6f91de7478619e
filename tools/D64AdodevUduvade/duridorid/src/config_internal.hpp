#pragma once
// Helpers shared by the option model and the option files.

#include <string>
#include <string_view>

namespace recomp::config::internal {

// Whether two texts are equal once 'A'..'Z' are folded onto 'a'..'z'; every
// other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// `text` with every ill-formed UTF-8 sequence (each maximal invalid subpart)
// replaced by U+FFFD; valid text is returned unchanged.
std::string make_valid_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

} // namespace recomp::config::internal
