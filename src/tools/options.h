#pragma once
// How lsctl's commands read their options: "--name value", "--name=value"
// (an empty value is allowed) or a bare "--flag".
#include <optional>
#include <string>
#include <vector>

namespace ls::tools {

struct OptionWord {
  std::string name;                  // "--db"; the whole word when it has no '='
  std::optional<std::string> value;  // the text after '=', or the next word once taken
};

OptionWord SplitOption(const std::string& word);

// Gives `option` its value: the inline one, else the next word (advancing i).
// False when there is none.
bool TakeValue(const std::vector<std::string>& args, size_t& i, OptionWord& option);

}  // namespace ls::tools
