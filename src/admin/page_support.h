#pragma once
// Small pieces the administration pages share. Kept apart from the handlers
// so they can be tested without a server.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/request_context.h"
#include "storage/database.h"
#include "storage/records.h"

namespace ls::admin {

// The database's state as this request sees it, or nullopt over
// PostgreSQL (other servers write unseen, so nothing read may be kept).
// Call under RequestLock.
std::optional<server::DatabaseState> DatabaseStateOf(server::RequestContext& ctx);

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

// One column of a list page: its data-field, its caption and the dataset
// column shown in its cells. A yes/no column shows "Yes" for 1, else "No".
struct ListColumn {
  const char* field;
  const char* caption;
  const char* column;
  bool yesNo = false;
};

// One link of a row menu: the opening text (ending in "?id="), then the row's
// identifier, then the closing text.
struct RowLink {
  const char* opening;
  const char* closing;
};

// A column of a list page whose cells are made from the row, not read from
// one column: shown after the column `after`.
struct ComputedColumn {
  const char* field;
  const char* caption;
  const char* after;
  std::function<std::string(const storage::Dataset&)> text;
};

// Builds the data table of a list page into ctx.TableHtml from the rows of an
// open dataset and puts it in place of "#table#". Rows get a menu when links
// are given; rowId gives the identifier text the links carry, ready for a page.
void RenderListTable(server::RequestContext& ctx, storage::Dataset& ds,
                     std::span<const ListColumn> columns, std::span<const RowLink> links = {},
                     std::string (*rowId)(const storage::Dataset&) = nullptr,
                     const ComputedColumn* computed = nullptr);

// The text of some columns of a record before a save, to tell the audit
// which of them the save changed.
class ColumnSnapshot {
 public:
  ColumnSnapshot(const storage::Dataset& ds, std::initializer_list<const char*> columns);
  // The columns whose text differs now (in the row being edited), in the
  // order they were given.
  std::vector<std::string> Changed(const storage::Dataset& ds) const;

 private:
  std::vector<std::pair<std::string, std::string>> before_;
};

// Replaces marker by the escaped value.
void ReplaceEscaped(std::string_view marker, std::string_view value, server::RequestContext& ctx);
// #CREATED#, #CREATED_BY#, #CHANGED#, #CHANGED_BY#: who made and changed a row.
void ReplaceStamps(const storage::Stamps& stamps, server::RequestContext& ctx);

}  // namespace ls::admin
