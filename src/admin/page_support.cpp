/*
 * Helpers shared by the administration pages: a database state that decides whether cached reads
 * still hold, a password length check, query value encoding, datetime input values, and escaped
 * text for template placeholders. RenderListTable walks an open dataset from its first row to Eof,
 * builds the header, one row per record with an optional computed column and row menu, then puts
 * the result in place of "#table#". A ColumnSnapshot is taken before a save and compared
 * afterwards, against the same dataset, through Changed.
 */
#include "admin/page_support.h"

#include <cstdio>

#include "server/database_service.h"
#include "server/render.h"
#include "base/error.h"
#include "base/text.h"

namespace ls::admin {

std::optional<server::DatabaseState> DatabaseStateOf(server::RequestContext& ctx) {
  auto& adc = ctx.Database.Data().adc;
  // Only SQLite gives a state; any other backend returns nullopt, so nothing read is kept.
  if (adc.Backend() != storage::Location::Backend::Sqlite) return std::nullopt;
  // The data version is read once per request and stored in ctx, so later calls in the same
  // request reuse it.
  if (!ctx.DataVersion) ctx.DataVersion = adc.DataVersion();
  return server::DatabaseState{adc.Generation(), *ctx.DataVersion, adc.TotalChanges()};
}

void CheckPasswordLength(std::string_view password) {
  // The length is counted after conversion to Windows-1252, so a two-byte UTF-8 character such as
  // "é" counts as one byte.
  if (Utf8ToCp1252(password).size() > kMaxPasswordBytes) {
    throw Error("The password is too long: at most " + std::to_string(kMaxPasswordBytes) +
                " characters are allowed. Nothing was changed.");
  }
}

std::string QueryValueEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reserving only the input size is a lower bound, since each encoded byte takes three
  // characters.
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Anything outside the unreserved set is encoded byte by byte, including spaces and UTF-8
    // bytes; for example "a&b" becomes "a%26b" ('&' is 0x26, high nibble 2, low nibble 6).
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

void RenderListTable(server::RequestContext& ctx, storage::Dataset& ds,
                     std::span<const ListColumn> columns, std::span<const RowLink> links,
                     std::string (*rowId)(const storage::Dataset&),
                     const ComputedColumn* computed) {
  std::string& html = ctx.TableHtml;
  html = ctx.TableStart;
  // The computed column appears only after the column whose field equals computed->after; if no
  // field matches, it is never shown.
  const auto after = [computed](const ListColumn& c) {
    return computed && std::string_view(c.field) == computed->after;
  };
  for (const auto& c : columns) {
    html += server::HeaderCell(c.field, c.caption);
    if (after(c)) html += server::HeaderCell(computed->field, computed->caption);
  }
  if (!links.empty()) html += server::kToolbarHeaderCell;
  html += "</tr></thead><tbody>";
  // The loop leaves the dataset at Eof.
  for (ds.First(); !ds.Eof(); ds.Next()) {
    html += "<tr>";
    for (const auto& c : columns) {
      if (c.yesNo) {
        // A null, or any value other than 1, shows "No".
        const bool yes = !ds.IsNull(c.column) && ds.AsInt(c.column) == 1;
        html += yes ? "<td>Yes</td>" : "<td>No</td>";
      } else {
        html += server::DataCell(ds.AsText(c.column));
      }
      if (after(c)) html += server::DataCell(computed->text(ds));
    }
    if (!links.empty()) {
      // rowId is called only when links are given, so it must be non-null in that case.
      const std::string id = rowId(ds);
      html += "<td>";
      html += server::RowMenuOpen();
      for (const auto& link : links) {
        html += link.opening;
        html += id;
        html += link.closing;
      }
      html += server::kRowMenuClose;
      html += "</td>";
    }
    html += "</tr>";
  }
  html += "</tbody></table>";
  server::ReplacePlaceholder("#table#", html, ctx);
}

void ReplaceEscaped(std::string_view marker, std::string_view value, server::RequestContext& ctx) {
  server::ReplacePlaceholder(marker, server::HtmlEscape(value), ctx);
}

void ReplaceStamps(const storage::Stamps& stamps, server::RequestContext& ctx) {
  ReplaceEscaped("#CREATED#", stamps.created.text, ctx);
  ReplaceEscaped("#CREATED_BY#", stamps.createdBy, ctx);
  ReplaceEscaped("#CHANGED#", stamps.changed.text, ctx);
  ReplaceEscaped("#CHANGED_BY#", stamps.changedBy, ctx);
}

ColumnSnapshot::ColumnSnapshot(const storage::Dataset& ds,
                               std::initializer_list<const char*> columns) {
  // The text is kept under the column name so that Changed reads the same columns again.
  for (const char* column : columns) before_.emplace_back(column, ds.AsText(column));
}

std::vector<std::string> ColumnSnapshot::Changed(const storage::Dataset& ds) const {
  std::vector<std::string> changed;
  for (const auto& [column, text] : before_)
    if (ds.AsText(column) != text) changed.push_back(column);
  return changed;
}

}  // namespace ls::admin
