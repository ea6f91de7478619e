#pragma once
// Helpers shared by the option model and the option files.

#include <string>
#include <string_view>

namespace recomp::config::internal {

// 'A'..'Z' folded onto 'a'..'z'; every other byte as it is.
inline char fold_ascii_case(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether two texts are equal once 'A'..'Z' are folded onto 'a'..'z'; every
// other byte must match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// `text` with 'A'..'Z' folded onto 'a'..'z': two texts are equal ignoring
// ASCII letter case exactly when their folded forms are equal.
std::string fold_ascii_case(std::string_view text);

// `text` with every ill-formed UTF-8 sequence (each maximal invalid subpart)
// replaced by U+FFFD; valid text is returned unchanged.
std::string make_valid_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

} // namespace recomp::config::internal
