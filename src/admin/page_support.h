#pragma once
// Small pieces the administration pages share. Kept apart from the handlers
// so they can be tested without a server.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/request_context.h"
#include "storage/database.h"

namespace ls::admin {

// Longest password we accept, in Windows-1252 bytes. Older installations
// hashed only (length mod 65,536) bytes of longer ones, so such a password
// would not mean what its owner typed; we refuse it instead.
constexpr size_t kMaxPasswordBytes = 65535;

// Raises a clear failure when the password is longer than kMaxPasswordBytes.
void CheckPasswordLength(std::string_view password);

// Percent-encodes a text for use as a query value in a link (RFC 3986
// unreserved characters stay as they are), so that "&", "#", "%" or "+" in a
// computer name cannot change which computer a link names.
std::string QueryValueEncode(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS", the value form of <input type="datetime-local">;
// empty text for an empty column.
std::string DateTimeInputValue(const std::optional<storage::DateTime>& value);

// The column's text form, escaped for a page.
std::string EscapedText(const storage::Dataset& ds, std::string_view column);

// Replaces marker by the escaped value.
void ReplaceEscaped(std::string_view marker, std::string_view value, server::RequestContext& ctx);

}  // namespace ls::admin
