// Dataset: one query over one table, read whole into memory at Open, with
// single-row edit, insert and post.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <variant>

#include "storage/database.h"
#include "storage/backend.h"
#include "storage/dataset_keys.h"
#include "storage/schema.h"
#include "storage/value.h"
#include "base/error.h"
#include "base/int_conv.h"
#include "base/text.h"

namespace ls::storage {
namespace {

using detail::Null;
using detail::Row;
using detail::Value;

std::string IntegerText(int64_t v) { return std::to_string(v); }

// A finite whole value below 1e18 in magnitude prints as integer digits (3.0 gives "3"). Anything
// else, including NaN and infinities, goes through %.15g, so 0.1 gives "0.1" and 1e20 gives
// "1e+20".
std::string RealText(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e18) {
    return IntegerText(static_cast<int64_t>(v));
  }
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.15g", v);
  return buffer;
}

std::string TrimBlanks(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

// Blanks around the number are allowed, and so is one leading '+', which from_chars does not take.
// Empty text, trailing characters or overflow give nullopt.
std::optional<int64_t> ParseInt64(std::string_view text) {
  const std::string t = TrimBlanks(text);
  if (t.empty()) return std::nullopt;
  const char* begin = t.data();
  if (*begin == '+') ++begin;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(begin, t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// A decimal with at most four fraction digits ("7.5"), scaled by 10,000.
std::optional<int64_t> ParseScaledDecimal(std::string_view text) {
  std::string t = TrimBlanks(text);
  bool negative = false;
  size_t i = 0;
  // A sign with no digits after it ("-") is caught by the digit count check below.
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  int64_t whole = 0, fraction = 0;
  int wholeDigits = 0, fractionDigits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++wholeDigits) {
    // Bounds whole before each digit, so that whole * 10000 plus a four-digit fraction still fits
    // in int64.
    if (whole > (std::numeric_limits<int64_t>::max() / 10000 - 9) / 10) return std::nullopt;
    whole = whole * 10 + (t[i] - '0');
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++fractionDigits) {
      // A fifth fraction digit rejects the text rather than rounding it.
      if (fractionDigits >= 4) return std::nullopt;
      fraction = fraction * 10 + (t[i] - '0');
    }
  }
  // Rejects trailing characters and text without any digit, such as "-" or ".". Both "5." (50000)
  // and ".5" (5000) pass.
  if (i != t.size() || wholeDigits + fractionDigits == 0) return std::nullopt;
  // Pads the fraction to four digits: "7.5" has whole 7 and fraction 5, which becomes 5000, giving
  // 75000.
  for (int k = fractionDigits; k < 4; ++k) fraction *= 10;
  const int64_t v = whole * 10000 + fraction;
  return negative ? -v : v;
}

}  // namespace

// The counter's decimal text: plain digits when whole, else up to four
// fraction digits after a point ("8.5").
std::string ScaledToText(int64_t scaled) {
  const bool negative = scaled < 0;
  // Takes the magnitude as -(scaled + 1) + 1 in unsigned arithmetic, so the int64 minimum is never
  // negated as a signed value.
  const uint64_t magnitude =
      negative ? static_cast<uint64_t>(-(scaled + 1)) + 1 : static_cast<uint64_t>(scaled);
  std::string text = (negative ? "-" : "") + std::to_string(magnitude / 10000);
  uint64_t fraction = magnitude % 10000;
  if (fraction != 0) {
    char digits[8];
    // The zero padding keeps leading fraction zeros before the trailing ones are trimmed: 10050
    // gives "0050", then "005", so the text is "1.005". -85000 gives "-8.5".
    std::snprintf(digits, sizeof digits, "%04llu", static_cast<unsigned long long>(fraction));
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    text += "." + f;
  }
  return text;
}

// The usage cycle of one query: close, bind, open, then read, or edit or
// insert one row and post it, then close. The engine prepares, runs and
// writes (Backend); what is bound, the rows read and the row being written
// are kept here.
struct Dataset::Impl {
  Impl(Connection& c, const TableDef& t, std::string s)
      : connection(c), table(t), sql(std::move(s)) {}

  Connection& connection;
  const TableDef& table;
  std::string sql;

  // The query prepared on the connection of that generation.
  std::unique_ptr<detail::RowQuery> query;
  // Prepare compares this with connection.Generation(). A mismatch means the statement was
  // prepared on an earlier connection, so it is prepared again.
  uint64_t queryGeneration = 0;
  // Taken from the query at each Open. StartEdit refuses to edit without it, because an update
  // addresses its row by buffer.rowid.
  bool hasRowid = false;

  // Parameter values kept between uses, like the old component's parameters.
  std::map<int, Value> positional;
  std::map<std::string, Value> named;
  // Each entry fills one key parameter from the text bound to another parameter, and its memo
  // survives across Opens.
  std::vector<detail::DerivedKey> derived;
  // SerializeByKey's parameter position; 0: none.
  int serializeKey = 0;
  // The parameters of the last Open or Post, kept for their capacity: the
  // licence requests open and post a handful of datasets each.
  detail::Params params;

  bool open = false;
  std::vector<Row> rows;
  size_t current = 0;
  // True on an empty result, and after Next is called on the last row, while current stays on that
  // row.
  bool eof = true;
  enum class State { Browse, Edit, Insert } state = State::Browse;
  // In Edit, a copy of the cursor row; in Insert, a row of nulls. Get reads from here whenever the
  // state is not Browse.
  Row buffer;
  // One flag per column, set by Put and SetRowKeys. Post turns the set flags into the column list
  // of its statement.
  std::vector<bool> changed;

  std::string Describe() const { return std::string("Dataset over ") + table.name; }

  detail::DerivedKey* DerivedOf(int position) {
    for (auto& d : derived)
      if (d.FromPosition(position)) return &d;
    return nullptr;
  }
  detail::DerivedKey* DerivedOf(const std::string& name) {
    for (auto& d : derived)
      if (d.FromName(name)) return &d;
    return nullptr;
  }

  detail::Backend& Engine() const {
    if (!connection.IsOpen()) throw Error(Describe() + ": the database is not connected");
    return connection.Engine();
  }

  void Prepare() {
    // Engine() runs first, so a disconnected database throws even when a statement is already
    // cached.
    detail::Backend& backend = Engine();
    if (query && queryGeneration == connection.Generation()) return;
    query.reset();
    query = backend.PrepareRows(sql, table);
    queryGeneration = connection.Generation();
  }

  // The bound value a derived parameter is computed from, or null when unbound.
  const Value* DerivedSource(const detail::DerivedKey& d) const {
    if (d.sourceName.empty()) {
      auto it = positional.find(d.sourcePosition);
      return it != positional.end() ? &it->second : nullptr;
    }
    auto it = named.find(d.sourceName);
    return it != named.end() ? &it->second : nullptr;
  }

  // The value of each of the query's parameters (nullptr: NULL), by position,
  // by name (":id" or "id"), then the derived keys.
  const detail::Params& Parameters() {
    const int count = query->ParameterCount();
    // Every slot starts as nullptr, so a parameter the caller never bound is sent as NULL.
    // Positional, named and derived values fill the slots in that order, and a later value
    // overwrites an earlier one in the same slot.
    params.assign(static_cast<size_t>(count), nullptr);
    for (const auto& [position, value] : positional) {
      // A position bound before SetSql changed the query can fall outside the new parameter count;
      // that throws here rather than being ignored.
      if (position < 1 || position > count) {
        throw Error(Describe() + ": the query has no parameter " + std::to_string(position));
      }
      params[static_cast<size_t>(position - 1)] = &value;
    }
    for (const auto& [name, value] : named) {
      int index = query->ParameterIndex(name);
      // A name without a colon that is not found is tried again with ':' added, so BindText("id",
      // ...) reaches ":id".
      if (index == 0 && !name.empty() && name[0] != ':') index = query->ParameterIndex(":" + name);
      if (index == 0) throw Error(Describe() + ": the query has no parameter " + name);
      params[static_cast<size_t>(index - 1)] = &value;
    }
    for (auto& d : derived) {
      const int index = query->ParameterIndex(d.param);
      if (index == 0) throw Error(Describe() + ": the query has no parameter " + d.param);
      // KeyOf gives nullptr when the source is unbound or not text, so the key parameter is then
      // NULL.
      params[static_cast<size_t>(index - 1)] = d.KeyOf(DerivedSource(d));
    }
    return params;
  }

  void Open() {
    // Close runs before anything can fail, so if Prepare, Parameters or Read throws, the dataset
    // is left closed: open is set only at the end.
    if (open) Close();
    Prepare();
    std::vector<Row> result = query->Read(Parameters(), serializeKey);
    hasRowid = query->HasRowid();
    rows = std::move(result);
    current = 0;
    eof = rows.empty();
    state = State::Browse;
    open = true;
  }

  void Close() {
    open = false;
    rows.clear();
    current = 0;
    eof = true;
    state = State::Browse;
    buffer = Row{};
    changed.clear();
  }

  void CheckOpen() const {
    if (!open) throw Error(Describe() + " is closed");
  }

  void CheckBrowse() const {
    CheckOpen();
    if (state != State::Browse) {
      throw Error(Describe() + ": the row being edited must be posted or the dataset closed first");
    }
  }

  size_t Column(std::string_view name) const {
    for (size_t c = 0; c < table.columns.size(); ++c) {
      if (AsciiIEquals(table.columns[c].name, name)) return c;
    }
    throw Error(Describe() + ": field '" + std::string(name) + "' not found");
  }

  // The current row's value: the row being edited or inserted, else the row
  // at the cursor; an empty dataset reads as a row of nulls.
  const Value& Get(std::string_view name) const {
    CheckOpen();
    // The function-local static gives an empty open dataset a null value to return by reference.
    static const Value kNull = Null{};
    const size_t c = Column(name);
    // While editing or inserting, reads return the unposted values, so a field just assigned reads
    // back at once.
    if (state != State::Browse) return buffer.values[c];
    if (rows.empty()) return kNull;
    return rows[current].values[c];
  }

  void Put(std::string_view name, Value value) {
    CheckOpen();
    const size_t c = Column(name);
    if (state == State::Browse) {
      // Assigning a field needs Edit or Insert first.
      throw Error(Describe() + ": not in edit or insert mode (field '" + std::string(name) + "')");
    }
    buffer.values[c] = std::move(value);
    changed[c] = true;
  }

  Error Refused(const ColumnDef& column, const std::string& value, const char* why) const {
    return Error(Describe() + ": the value '" + value + "' " + why + " for field '" +
                 column.name + "'");
  }

  void StartInsert() {
    CheckBrowse();
    buffer = Row{};
    buffer.values.assign(table.columns.size(), Null{});
    changed.assign(table.columns.size(), false);
    state = State::Insert;
  }

  void StartEdit() {
    CheckOpen();
    // Calling Edit again while editing or inserting does nothing, and pending changes are kept.
    if (state != State::Browse) return;
    if (rows.empty()) {
      // As with the old component: editing an empty selection begins a new
      // row. Callers that must refuse a missing row test IsEmpty first.
      StartInsert();
      return;
    }
    if (!hasRowid) throw Error(Describe() + ": this query cannot update its rows");
    buffer = rows[current];
    changed.assign(table.columns.size(), false);
    state = State::Edit;
  }

  // After the statement ran: an update that touched no row means the row
  // went away meanwhile; an insert appends the buffer with its new row id.
  void Posted(int64_t affected, int64_t newRowid, const std::string& what) {
    if (state == State::Edit) {
      // When this throws, the state stays Edit and the buffer is kept, so the caller can retry the
      // Post or Close the dataset.
      if (affected != 1) {
        throw Error(what + ": the row no longer exists (it was changed or deleted meanwhile)");
      }
      rows[current] = buffer;
    } else {
      buffer.rowid = newRowid;
      // The new row goes at the end of rows and the cursor moves to it, whatever order the query
      // would have given.
      rows.push_back(buffer);
      current = rows.size() - 1;
      eof = false;
    }
    state = State::Browse;
    changed.clear();
  }

  // The INSERT or UPDATE of the changed columns.
  void Post() {
    CheckOpen();
    if (state == State::Browse) return;
    // Runs first so that Key columns whose source text changed join the written columns.
    detail::SetRowKeys(table, buffer, changed);
    std::vector<size_t> cols;
    for (size_t c = 0; c < changed.size(); ++c) {
      if (changed[c]) cols.push_back(c);
    }
    // An edit that changed nothing returns to Browse without running a statement. An insert always
    // runs its statement.
    if (state == State::Edit && cols.empty()) {
      state = State::Browse;
      return;
    }
    const std::string what = std::string("Could not ") +
                             (state == State::Insert ? "insert into " : "update ") + table.name;
    detail::Backend& backend = Engine();
    const detail::Dialect& dialect = backend.SqlDialect();
    params.clear();
    for (size_t c : cols) params.push_back(&buffer.values[c]);
    const Value rowid(buffer.rowid);
    // The parameters are the changed values in column order; for an update, the row id follows as
    // the last one.
    if (state == State::Edit) params.push_back(&rowid);
    const detail::WriteResult result =
        backend.Write(state == State::Insert ? detail::InsertSql(table, cols, dialect)
                                             : detail::UpdateSql(table, cols, dialect),
                      params, what);
    // When Write throws, Posted is not reached, so the state and buffer stay as they were.
    Posted(result.affected, result.rowid, what);
  }
};

Dataset::Dataset(Connection& connection, const TableDef& table, std::string sql)
    : impl_(std::make_unique<Impl>(connection, table, std::move(sql))) {}
Dataset::~Dataset() = default;

void Dataset::SetSql(std::string sql) {
  // Always closes the dataset and drops every bound value, even when the text is unchanged.
  // Derived keys and serializeKey are kept.
  impl_->Close();
  impl_->positional.clear();
  impl_->named.clear();
  if (sql == impl_->sql) return;  // keep the prepared statement
  impl_->query.reset();
  impl_->sql = std::move(sql);
}

void Dataset::Close() { impl_->Close(); }

void Dataset::BindText(int position, std::string_view value) {
  impl_->positional[position] = std::string(value);
}
void Dataset::BindText(int position, std::string_view value, std::string_view key) {
  impl_->positional[position] = std::string(value);
  // The key given by the caller is stored as the memo, so Open does not make it again for this
  // text. This happens only when a DeriveKey names this position as its source.
  if (auto* d = impl_->DerivedOf(position)) d->Remember(value, key);
}
void Dataset::BindText(std::string_view name, std::string_view value, std::string_view key) {
  const std::string n(name);
  impl_->named[n] = std::string(value);
  if (auto* d = impl_->DerivedOf(n)) d->Remember(value, key);
}
void Dataset::DeriveKey(std::string keyParam, int sourcePosition) {
  detail::DerivedKey d;
  d.param = std::move(keyParam);
  d.sourcePosition = sourcePosition;
  impl_->derived.push_back(std::move(d));
}
void Dataset::DeriveKey(std::string keyParam, std::string sourceName) {
  detail::DerivedKey d;
  d.param = std::move(keyParam);
  d.sourceName = std::move(sourceName);
  impl_->derived.push_back(std::move(d));
}
void Dataset::BindInt(int position, int64_t value) { impl_->positional[position] = value; }
void Dataset::BindDateTime(int position, const DateTime& value) {
  impl_->positional[position] = value.ToStorage();
}
void Dataset::BindText(std::string_view name, std::string_view value) {
  impl_->named[std::string(name)] = std::string(value);
}
void Dataset::BindDateTime(std::string_view name, const DateTime& value) {
  impl_->named[std::string(name)] = value.ToStorage();
}

void Dataset::Open() { impl_->Open(); }
bool Dataset::IsOpen() const { return impl_->open; }

bool Dataset::IsEmpty() const {
  impl_->CheckOpen();
  return impl_->rows.empty();
}
int64_t Dataset::RowId() const {
  // Does not check that the dataset is open: a closed or empty dataset gives 0. During an insert,
  // this is still the cursor row's id until Post moves the cursor to the new row.
  if (impl_->rows.empty()) return 0;
  return impl_->rows[impl_->current].rowid;
}

bool Dataset::Eof() const {
  impl_->CheckOpen();
  return impl_->eof;
}
void Dataset::First() {
  impl_->CheckBrowse();
  impl_->current = 0;
  // On an empty dataset, eof is true straight away.
  impl_->eof = impl_->rows.empty();
}
void Dataset::Next() {
  impl_->CheckBrowse();
  if (impl_->current + 1 < impl_->rows.size()) {
    ++impl_->current;
  } else {
    impl_->eof = true;  // stays on the last row, as the old component did
  }
}

bool Dataset::IsNull(std::string_view column) const {
  return std::holds_alternative<Null>(impl_->Get(column));
}

std::string Dataset::AsText(std::string_view column) const {
  const Value& v = impl_->Get(column);
  const Kind kind = impl_->table.columns[impl_->Column(column)].kind;
  // A null Int column reads as "0"; null in any other kind reads as empty text.
  if (std::holds_alternative<Null>(v)) return kind == Kind::Int ? "0" : "";
  if (auto* s = std::get_if<std::string>(&v)) {
    if (kind == Kind::DateTime) {
      // A stored date and time that does not parse falls through and is returned as the stored
      // text.
      if (auto d = DateTime::FromStorage(*s)) return d->ToText();
    }
    return *s;
  }
  if (auto* i = std::get_if<int64_t>(&v)) {
    // Counter integers are scaled by 10,000: 85000 reads as "8.5".
    return kind == Kind::Counter ? ScaledToText(*i) : IntegerText(*i);
  }
  const double d = std::get<double>(v);
  return RealText(kind == Kind::Counter ? d / 10000 : d);
}

int64_t Dataset::AsInt(std::string_view column) const {
  const Value& v = impl_->Get(column);
  const Kind kind = impl_->table.columns[impl_->Column(column)].kind;
  // Counter values are divided by 10,000, truncating toward zero: 85000 gives 8 and -85000 gives
  // -8.
  const int64_t divisor = kind == Kind::Counter ? 10000 : 1;
  if (std::holds_alternative<Null>(v)) return 0;
  if (auto* i = std::get_if<int64_t>(&v)) return *i / divisor;
  if (auto* d = std::get_if<double>(&v)) {
    const double x = std::trunc(*d / static_cast<double>(divisor));
    // NaN fails both comparisons and throws, just like values outside about ±9.2e18.
    if (!(x >= -9.2e18 && x <= 9.2e18)) throw Error("'" + RealText(*d) + "' is not a valid integer value");
    return static_cast<int64_t>(x);
  }
  const auto& s = std::get<std::string>(v);
  if (s.empty()) return 0;
  if (auto parsed = ParseInt64(s)) return *parsed / divisor;
  throw Error("'" + s + "' is not a valid integer value");
}

std::optional<DateTime> Dataset::AsDateTime(std::string_view column) const {
  const Value& v = impl_->Get(column);
  if (auto* s = std::get_if<std::string>(&v)) return DateTime::FromStorage(*s);
  return std::nullopt;
}

int64_t Dataset::AsScaled(std::string_view column) const {
  const Value& v = impl_->Get(column);
  const Kind kind = impl_->table.columns[impl_->Column(column)].kind;
  // A non-Counter column is read with AsInt and scaled: an Int 7 gives 70000. A Counter column
  // returns its stored scaled value, with a double rounded to the nearest integer.
  if (kind != Kind::Counter) return AsInt(column) * 10000;
  if (std::holds_alternative<Null>(v)) return 0;
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(std::llround(*d));
  const auto& s = std::get<std::string>(v);
  // Text in a Counter column is taken as an already scaled integer, not as a decimal.
  if (auto parsed = ParseInt64(s)) return *parsed;
  throw Error("'" + s + "' is not a valid integer value");
}

void Dataset::Edit() { impl_->StartEdit(); }
void Dataset::Insert() { impl_->StartInsert(); }

void Dataset::SetText(std::string_view column, std::string_view value) {
  const ColumnDef& def = impl_->table.columns[impl_->Column(column)];
  switch (def.kind) {
    case Kind::Text:
      // The text is made valid UTF-8 and then cut to the column's size.
      impl_->Put(column, Utf8Truncate(CleanUtf8(value), static_cast<size_t>(def.size)));
      return;
    case Kind::LongText:
    case Kind::Key:
      impl_->Put(column, CleanUtf8(value));
      return;
    case Kind::DateTime: {
      // Blank text stores NULL for date-time columns, Counter columns and the integer kinds.
      if (TrimBlanks(value).empty()) return impl_->Put(column, Null{});
      auto d = DateTime::Parse(value);
      if (!d) throw impl_->Refused(def, std::string(value), "is not a valid date and time");
      impl_->Put(column, d->ToStorage());
      return;
    }
    case Kind::Counter: {
      if (TrimBlanks(value).empty()) return impl_->Put(column, Null{});
      auto scaled = ParseScaledDecimal(value);
      if (!scaled) throw impl_->Refused(def, std::string(value), "is not a valid number");
      impl_->Put(column, *scaled);
      return;
    }
    case Kind::Ident:
    case Kind::Count:
    case Kind::Int: {
      if (TrimBlanks(value).empty()) return impl_->Put(column, Null{});
      // Int text goes through TryStrToInt, and its result is widened to int64. Ident and Count
      // text go through ParseInt64.
      if (def.kind == Kind::Int) {
        auto v = TryStrToInt(value);
        if (!v) throw impl_->Refused(def, std::string(value), "is not a valid integer");
        impl_->Put(column, static_cast<int64_t>(*v));
      } else {
        auto v = ParseInt64(value);
        if (!v) throw impl_->Refused(def, std::string(value), "is not a valid integer");
        impl_->Put(column, *v);
      }
      return;
    }
  }
}

void Dataset::SetInt(std::string_view column, int64_t value) {
  const ColumnDef& def = impl_->table.columns[impl_->Column(column)];
  switch (def.kind) {
    case Kind::Int:
      // Int columns hold only 32-bit values: 2147483648 is refused.
      if (value < std::numeric_limits<int32_t>::min() ||
          value > std::numeric_limits<int32_t>::max()) {
        throw impl_->Refused(def, IntegerText(value), "is out of the 32-bit range");
      }
      impl_->Put(column, value);
      return;
    case Kind::Ident:
    case Kind::Count:
      impl_->Put(column, value);
      return;
    case Kind::Counter:
      // Keeps value * 10000 within int64. SetInt on a Counter with 7 stores 70000, which reads
      // back as "7".
      if (value > std::numeric_limits<int64_t>::max() / 10000 ||
          value < std::numeric_limits<int64_t>::min() / 10000) {
        throw impl_->Refused(def, IntegerText(value), "is out of range");
      }
      impl_->Put(column, value * 10000);
      return;
    case Kind::Text:
    case Kind::LongText:
    case Kind::Key:
      // The number goes in as its digits, through SetText, so a Text column's size limit applies.
      SetText(column, IntegerText(value));
      return;
    case Kind::DateTime:
      throw impl_->Refused(def, IntegerText(value), "is not a date and time");
  }
}

void Dataset::SetDateTime(std::string_view column, const DateTime& value) {
  const ColumnDef& def = impl_->table.columns[impl_->Column(column)];
  switch (def.kind) {
    case Kind::DateTime:
      // Only DateTime columns hold the storage form. Text and LongText get the regional text, and
      // every other kind is refused.
      impl_->Put(column, value.ToStorage());
      return;
    case Kind::Text:
    case Kind::LongText:
      // A moment in a text column is its regional text, cut to the column.
      SetText(column, value.ToText());
      return;
    default:
      throw impl_->Refused(def, value.ToStorage(), "is not a number");
  }
}

void Dataset::SetScaled(std::string_view column, int64_t scaled) {
  const ColumnDef& def = impl_->table.columns[impl_->Column(column)];
  // A Counter column stores the scaled value as given. Any other kind needs a whole multiple of
  // 10,000: 70000 becomes SetInt(7), while 75000 is refused as "7.5".
  if (def.kind == Kind::Counter) return impl_->Put(column, scaled);
  if (scaled % 10000 != 0) {
    throw impl_->Refused(def, ScaledToText(scaled), "is not a whole number");
  }
  SetInt(column, scaled / 10000);
}

void Dataset::SetNull(std::string_view column) { impl_->Put(column, Null{}); }

void Dataset::Post() { impl_->Post(); }

// The position is handed to Read at each Open; 0 means no key.
void Dataset::SerializeByKey(int position) { impl_->serializeKey = position; }

}  // namespace ls::storage
