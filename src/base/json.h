#pragma once
// The little JSON the console's lists and the read API speak: quoted texts
// safe inside a page, and the flat object of a list's column filters.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ls {

// Appends text (UTF-8) as a JSON string in double quotes. Besides what JSON
// requires, "<", ">", "&", "'" and U+2028/U+2029 are written as \u escapes,
// so the text can never end a script element or start markup wherever the
// reply lands.
void AppendJsonString(std::string& out, std::string_view text);
std::string JsonString(std::string_view text);

// {"name": "text", ...}: the members of a flat object, in order; numbers,
// true, false and null as their text ("" for null). nullopt when the text is
// no such object (nested values included), and with textsOnly also when a
// value is no string or a name comes twice.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseFlatJsonObject(
    std::string_view text, bool textsOnly = false);

}  // namespace ls
