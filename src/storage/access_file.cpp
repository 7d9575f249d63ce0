// The Access file through libmdb: the catalog, the table definitions, and
// each row cracked into its fields. The values are taken from the row bytes
// here rather than through libmdb's text binding, which cuts long texts,
// formats dates and numbers for display and cannot tell an empty text from
// a missing one.
#include "storage/access_file.h"

// glib first: mdbtools.h includes it inside extern "C", where C++ templates
// of its headers cannot be declared.
#include <glib.h>
#include <mdbtools.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "platform/platform.h"

namespace ls::storage::access {
namespace {

constexpr int kOffsetMask = 0x1fff;
constexpr int kDeletedRow = 0x4000;
constexpr int kMemoHeader = 12;  // MDB_MEMO_OVERHEAD
// A long value spread over pages ends after this many pages at the latest
// (a loop in a damaged file's page chain would go on for ever).
constexpr int kMaxLongValuePages = 1 << 20;

FieldType TypeOf(int mdbType) {
  switch (mdbType) {
    case MDB_BOOL: return FieldType::Boolean;
    case MDB_BYTE: return FieldType::Byte;
    case MDB_INT: return FieldType::Int16;
    case MDB_LONGINT: return FieldType::Int32;
    case MDB_MONEY: return FieldType::Money;
    case MDB_FLOAT: return FieldType::Float;
    case MDB_DOUBLE: return FieldType::Double;
    case MDB_DATETIME: return FieldType::DateTime;
    case MDB_BINARY: return FieldType::Binary;
    case MDB_TEXT: return FieldType::Text;
    case MDB_OLE: return FieldType::OleObject;
    case MDB_MEMO: return FieldType::Memo;
    case MDB_REPID: return FieldType::Guid;
    case MDB_NUMERIC: return FieldType::Numeric;
    default: return FieldType::Other;
  }
}

// The Jet signature at offset 4 of the first page.
bool HasSignature(const unsigned char* page, size_t size) {
  static const char* const kSignatures[] = {"Standard Jet DB", "Standard ACE DB"};
  if (size < 20 || page[0] != 0 || page[1] != 1) return false;
  for (const char* s : kSignatures) {
    if (std::memcmp(page + 4, s, std::strlen(s) + 1) == 0) return true;
  }
  return false;
}

int16_t Int16At(const unsigned char* p) {
  return static_cast<int16_t>(p[0] | (p[1] << 8));
}
int32_t Int32At(const unsigned char* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
int64_t Int64At(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<int64_t>(v);
}
double DoubleAt(const unsigned char* p) {
  const uint64_t bits = static_cast<uint64_t>(Int64At(p));
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
float FloatAt(const unsigned char* p) {
  const uint32_t bits = static_cast<uint32_t>(Int32At(p));
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

}  // namespace

struct AccessFile::Impl {
  MdbHandle* mdb = nullptr;
  std::string path;
  ~Impl() {
    if (mdb) mdb_close(mdb);
  }
};

bool AccessFile::Recognise(const std::string& path) {
  MdbHandle* mdb = mdb_open(path.c_str(), MDB_NOFLAGS);
  if (!mdb) return false;
  // mdb_open leaves the first page in pg_buf (and accepts a file of zeros).
  const bool jet = HasSignature(mdb->pg_buf, sizeof mdb->pg_buf);
  mdb_close(mdb);
  return jet;
}

AccessFile::AccessFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
  impl_->path = path;
  const std::string what = "Could not read the Access database '" + path + "'";
  impl_->mdb = mdb_open(path.c_str(), MDB_NOFLAGS);
  if (!impl_->mdb || !HasSignature(impl_->mdb->pg_buf, sizeof impl_->mdb->pg_buf)) {
    throw Error(what + ": it is no Access database (no Jet signature)");
  }
  MdbHandle* mdb = impl_->mdb;
  // A Jet file is whole pages; a copy that stopped early is not.
  const platform::FileStamp stamp = platform::StatFile(path);
  if (mdb->fmt->pg_size <= 0 || stamp.size % static_cast<uint64_t>(mdb->fmt->pg_size) != 0) {
    throw Error(what + ": it is cut short (not a whole number of pages; the file is damaged)");
  }
  // Every Access file lists at least its own system tables in the catalog.
  if (!mdb_read_catalog(mdb, MDB_TABLE) || mdb->num_catalog == 0) {
    throw Error(what + ": its table list cannot be read (the file is damaged)");
  }
  for (unsigned i = 0; i < mdb->num_catalog; ++i) {
    auto* entry = static_cast<MdbCatalogEntry*>(g_ptr_array_index(mdb->catalog, i));
    if (entry->object_type != MDB_TABLE || !mdb_is_user_table(entry)) continue;
    MdbTableDef* table = mdb_read_table(entry);
    if (!table) {
      throw Error(what + ": the definition of table " + entry->object_name +
                  " cannot be read (the file is damaged)");
    }
    if (!mdb_read_columns(table)) {
      mdb_free_tabledef(table);
      throw Error(what + ": the columns of table " + std::string(entry->object_name) +
                  " cannot be read (the file is damaged)");
    }
    TableInfo info;
    info.name = entry->object_name;
    info.rows = table->num_rows;
    for (unsigned c = 0; c < table->num_cols; ++c) {
      auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, c));
      ColumnInfo ci;
      ci.name = col->name;
      ci.type = TypeOf(col->col_type);
      ci.size = col->col_type == MDB_TEXT ? (IsJet3() ? col->col_size : col->col_size / 2)
                                          : col->col_size;
      // libmdb 1.0 reads a Decimal's precision into col_scale and its scale
      // into col_prec; a scale never exceeds its precision, whichever way a
      // version reads them.
      ci.precision = std::max(col->col_prec, col->col_scale);
      ci.scale = std::min(col->col_prec, col->col_scale);
      info.columns.push_back(std::move(ci));
    }
    mdb_free_tabledef(table);
    tables_.push_back(std::move(info));
  }
}

AccessFile::~AccessFile() = default;

bool AccessFile::IsJet3() const { return impl_->mdb->f->jet_version == MDB_VER_JET3; }

std::string AccessFile::FormatName() const {
  switch (impl_->mdb->f->jet_version) {
    case MDB_VER_JET3: return "Jet 3 (Access 97)";
    case MDB_VER_JET4: return "Jet 4 (Access 2000-2003)";
    default: return "ACE (Access 2007 or later)";
  }
}

const TableInfo* AccessFile::FindTable(std::string_view name) const {
  for (const auto& t : tables_) {
    if (AsciiIEquals(t.name, name)) return &t;
  }
  return nullptr;
}

// --- rows -------------------------------------------------------------------

struct AccessFile::Rows::Impl {
  AccessFile::Impl& file;
  const TableInfo& info;
  MdbTableDef* table = nullptr;
  std::vector<MdbField> fields;
  bool started = false, done = false;
  unsigned rowOnPage = 0, rowsOnPage = 0;
  int64_t rowNumber = 0;

  Impl(AccessFile::Impl& f, const TableInfo& t) : file(f), info(t) {}
  ~Impl() {
    if (table) mdb_free_tabledef(table);
  }

  [[noreturn]] void Damaged(const std::string& detail) const {
    throw Error("Could not read table " + info.name + " of '" + file.path + "' at row " +
                std::to_string(rowNumber + 1) + ": " + detail + " (the file is damaged)");
  }

  std::string Text(const unsigned char* p, size_t size) const {
    const std::string_view raw(reinterpret_cast<const char*>(p), size);
    return file.mdb->f->jet_version == MDB_VER_JET3 ? Cp1252ToUtf8(raw) : Jet4TextToUtf8(raw);
  }

  // A Memo or OLE value: a 12-byte header in the row (length and flags, then
  // where the data is), the data inline after it, on one page of long values
  // or on a chain of them.
  std::string LongValue(const unsigned char* p, size_t size) {
    if (size < static_cast<size_t>(kMemoHeader)) return {};
    MdbHandle* mdb = file.mdb;
    const uint32_t header = static_cast<uint32_t>(Int32At(p));
    const uint32_t length = header & 0x00ffffff;
    if (header & 0x80000000u) {
      return std::string(reinterpret_cast<const char*>(p) + kMemoHeader, size - kMemoHeader);
    }
    int pgRow = Int32At(p + 4);
    std::string data;
    const bool chained = (header & 0x40000000u) == 0;
    if (chained && (header & 0xff000000u) != 0) Damaged("a long value has unknown flags");
    for (int pages = 0; pgRow != 0; ++pages) {
      if (pages >= kMaxLongValuePages) Damaged("a long value's page chain does not end");
      void* buf = nullptr;
      int start = 0;
      size_t len = 0;
      if (mdb_find_pg_row(mdb, pgRow, &buf, &start, &len) != 0) {
        Damaged("a long value's page cannot be read");
      }
      const auto* b = static_cast<const unsigned char*>(buf) + start;
      if (!chained) {
        data.append(reinterpret_cast<const char*>(b), len);
        break;
      }
      if (len < 4) Damaged("a long value's page is cut short");
      pgRow = Int32At(b);
      data.append(reinterpret_cast<const char*>(b) + 4, len - 4);
      if (data.size() > length) Damaged("a long value is longer than its header says");
    }
    if (data.size() > length) data.resize(length);
    return data;
  }

  void Fill(const MdbField& field, const ColumnInfo& column, MdbColumn* col, Cell& cell) {
    cell = Cell{};
    if (col->col_type == MDB_BOOL) {
      // A Yes/No value lives in the null mask: "null" there means No.
      cell.null = false;
      cell.integer = field.is_null ? 0 : 1;
      return;
    }
    if (field.is_null) return;
    const auto* p = static_cast<const unsigned char*>(field.value);
    const size_t size = field.siz < 0 ? 0 : static_cast<size_t>(field.siz);
    const auto need = [&](size_t n) {
      if (size < n) Damaged("the value of " + column.name + " is cut short");
    };
    cell.null = false;
    switch (column.type) {
      case FieldType::Boolean: break;
      case FieldType::Byte: need(1); cell.integer = p[0]; break;
      case FieldType::Int16: need(2); cell.integer = Int16At(p); break;
      case FieldType::Int32: need(4); cell.integer = Int32At(p); break;
      case FieldType::Money: need(8); cell.integer = Int64At(p); break;
      case FieldType::Float: need(4); cell.real = FloatAt(p); break;
      case FieldType::Double:
      case FieldType::DateTime: need(8); cell.real = DoubleAt(p); break;
      case FieldType::Numeric:
        need(17);
        cell.numericFits =
            DecodeJetNumeric(std::string_view(reinterpret_cast<const char*>(p), 17), cell.integer);
        break;
      case FieldType::Text: cell.bytes = Text(p, size); break;
      case FieldType::Memo: {
        const std::string raw = LongValue(p, size);
        cell.bytes = Text(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
        break;
      }
      case FieldType::OleObject: cell.bytes = LongValue(p, size); break;
      case FieldType::Binary:
      case FieldType::Guid:
      case FieldType::Other: cell.bytes.assign(reinterpret_cast<const char*>(p), size); break;
    }
  }
};

AccessFile::Rows::Rows(AccessFile& file, const TableInfo& table)
    : impl_(std::make_unique<Impl>(*file.impl_, table)) {
  MdbHandle* mdb = file.impl_->mdb;
  impl_->table = mdb_read_table_by_name(mdb, const_cast<gchar*>(table.name.c_str()), MDB_TABLE);
  if (!impl_->table || !mdb_read_columns(impl_->table)) {
    impl_->Damaged("its definition cannot be read");
  }
  if (impl_->table->num_cols != table.columns.size()) impl_->Damaged("its columns changed");
  impl_->fields.resize(impl_->table->num_cols);
  mdb_rewind_table(impl_->table);
}

AccessFile::Rows::~Rows() = default;

bool AccessFile::Rows::Next(std::vector<Cell>& row) {
  Impl& d = *impl_;
  if (d.done) return false;
  MdbHandle* mdb = d.file.mdb;
  MdbTableDef* table = d.table;
  for (;;) {
    if (!d.started || d.rowOnPage >= d.rowsOnPage) {
      // The next data page of this table (mdb_read_next_dpg reads it into pg_buf).
      if (!mdb_read_next_dpg(table)) {
        d.done = true;
        return false;
      }
      d.started = true;
      d.rowOnPage = 0;
      d.rowsOnPage = static_cast<unsigned>(mdb_get_int16(mdb->pg_buf, mdb->fmt->row_count_offset));
      continue;
    }
    const unsigned r = d.rowOnPage++;
    int start = 0;
    size_t size = 0;
    if (mdb_find_row(mdb, static_cast<int>(r), &start, &size) != 0) d.Damaged("a row's place on its page is wrong");
    if (size == 0 || (start & kDeletedRow)) continue;  // deleted row
    start &= kOffsetMask;
    const int count = mdb_crack_row(table, start, size, d.fields.data());
    if (count < 0 || static_cast<unsigned>(count) < table->num_cols) d.Damaged("a row cannot be split into its columns");
    row.resize(table->num_cols);
    for (unsigned i = 0; i < table->num_cols; ++i) {
      const MdbField& field = d.fields[i];
      const unsigned c = static_cast<unsigned>(field.colnum);
      if (c >= table->num_cols) d.Damaged("a row names a column that does not exist");
      auto* col = static_cast<MdbColumn*>(g_ptr_array_index(table->columns, c));
      d.Fill(field, d.info.columns[c], col, row[c]);
    }
    ++d.rowNumber;
    return true;
  }
}

}  // namespace ls::storage::access
