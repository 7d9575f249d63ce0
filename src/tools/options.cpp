/*
 * Splits an option word into a name and an inline value; TakeValue then supplies a missing value
 * from the following argument.
 */
#include "tools/options.h"

namespace ls::tools {

OptionWord SplitOption(const std::string& word) {
  OptionWord option{word, std::nullopt};
  // Only words starting with "--" are split, at their first '=', so "--a=b=c" gives the value
  // "b=c".
  if (const size_t eq = word.find('='); word.rfind("--", 0) == 0 && eq != std::string::npos) {
    option.value = word.substr(eq + 1);
    option.name.resize(eq);
  }
  return option;
}

bool TakeValue(const std::vector<std::string>& args, size_t& i, OptionWord& option) {
  if (option.value) return true;
  if (i + 1 >= args.size()) return false;
  option.value = args[++i];
  return true;
}

}  // namespace ls::tools
