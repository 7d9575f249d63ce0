#include "admin/page_support.h"

#include <cstdio>

#include "server/render.h"
#include "support/error.h"
#include "support/text.h"

namespace ls::admin {

void CheckPasswordLength(std::string_view password) {
  if (Utf8ToCp1252(password).size() > kMaxPasswordBytes) {
    throw Error("The password is too long: at most " + std::to_string(kMaxPasswordBytes) +
                " characters are allowed. Nothing was changed.");
  }
}

std::string QueryValueEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string DateTimeInputValue(const std::optional<storage::DateTime>& value) {
  if (!value) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", value->year, value->month,
                value->day, value->hour, value->minute, value->second);
  return buf;
}

std::string EscapedText(const storage::Dataset& ds, std::string_view column) {
  return server::HtmlEscape(ds.AsText(column));
}

void ReplaceEscaped(std::string_view marker, std::string_view value, server::RequestContext& ctx) {
  server::ReplacePlaceholder(marker, server::HtmlEscape(value), ctx);
}

}  // namespace ls::admin
