// The Access file read from its pages: the catalog (MSysObjects), the table
// definitions, each table's data pages from its usage map, the rows on them
// split into their columns, and long values assembled from their pages.
// The whole file is read into memory once, so every page comes from the
// same state of the file.
#include "storage/access_file.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "platform/platform.h"

namespace ls::storage::access {
namespace {

// A row's entry in its page's offset table: where the row starts, and two
// flags. 0x8000: deleted, or the new place of a row that moved, which is
// reached only through the pointer at its old place. 0x4000 alone: the row
// moved, and the entry holds 4 bytes pointing to its new place.
constexpr uint16_t kOffsetMask = 0x1fff;
constexpr uint16_t kDeletedRow = 0x8000;
constexpr uint16_t kMovedRow = 0x4000;
constexpr size_t kLongValueHeader = 12;
// A long value spread over pages ends after this many pages at the latest
// (a loop in a damaged file's page chain would go on for ever).
constexpr int kMaxLongValuePages = 1 << 20;
// A table definition continued over more pages than this is damaged.
constexpr int kMaxDefinitionPages = 1024;
constexpr uint32_t kCatalogPage = 2;  // MSysObjects' definition

enum PageType : unsigned char { kDataPage = 0x01, kDefinitionPage = 0x02, kUsageMapPage = 0x05 };

// Where the fields are in the two page layouts.
struct Layout {
  bool jet3;
  size_t pageSize;
  size_t rowCount;        // data page: rows on the page; the offsets follow
  size_t defRows;         // table definition: its rows
  size_t defTableType;    // 'N' user table, 'S' system table
  size_t defVarColumns, defColumns, defRealIndexes, defUsageMap, defIndexes;
  size_t realIndexSize;   // per real index, before the columns
  size_t columnSize;      // one column's descriptor
  size_t colNumber, colVarIndex, colPrecision, colScale, colFlags, colFixedOffset, colLength;
};

constexpr Layout kJet3{true, 2048, 8, 12, 20, 23, 25, 31, 35, 43, 8, 18, 1, 3, 9, 10, 13, 14, 16};
constexpr Layout kJet4{false, 4096, 12, 16, 40, 43, 45, 51, 55, 63, 12, 25, 5, 7, 11, 12, 15, 21, 23};

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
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
  const uint32_t bits = U32(p);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

FieldType TypeOf(unsigned char jetType) {
  switch (jetType) {
    case 0x01: return FieldType::Boolean;
    case 0x02: return FieldType::Byte;
    case 0x03: return FieldType::Int16;
    case 0x04: return FieldType::Int32;
    case 0x05: return FieldType::Money;
    case 0x06: return FieldType::Float;
    case 0x07: return FieldType::Double;
    case 0x08: return FieldType::DateTime;
    case 0x09: return FieldType::Binary;
    case 0x0a: return FieldType::Text;
    case 0x0b: return FieldType::OleObject;
    case 0x0c: return FieldType::Memo;
    case 0x0f: return FieldType::Guid;
    case 0x10: return FieldType::Numeric;
    default: return FieldType::Other;
  }
}

// The Jet signature at offset 4 of the first page.
bool HasSignature(std::string_view page) {
  if (page.size() < 21 || page[0] != 0 || page[1] != 1) return false;
  for (const char* s : {"Standard Jet DB", "Standard ACE DB"}) {
    if (page.compare(4, std::strlen(s) + 1, std::string_view(s, std::strlen(s) + 1)) == 0) {
      return true;
    }
  }
  return false;
}

// A row pointer: the row's number in its low byte, its page above.
uint32_t PageOf(uint32_t pointer) { return pointer >> 8; }
unsigned RowOf(uint32_t pointer) { return pointer & 0xff; }

}  // namespace

struct Definition {
  uint32_t page = 0;
  std::string name;
  bool systemTable = false;
  int64_t rows = 0;
  unsigned varColumns = 0;
  uint32_t usageMap = 0;  // row pointer to the map of its data pages
  std::vector<ColumnInfo> columns;
  std::vector<ColumnPlace> places;
  RowLayout Layout() const {
    RowLayout out{false, varColumns, places, {}};
    for (const ColumnInfo& c : columns) out.types.push_back(c.type);
    return out;
  }
};

struct AccessFile::Impl {
  std::string path;
  std::string bytes;
  const Layout* layout = &kJet4;
  unsigned char version = 1;
  std::vector<Definition> definitions;  // as tables_, one for one

  const unsigned char* Page(uint32_t n) const {
    const size_t size = layout->pageSize;
    if (n >= bytes.size() / size) return nullptr;
    return reinterpret_cast<const unsigned char*>(bytes.data()) + static_cast<size_t>(n) * size;
  }

  // The bytes of row r on data page p: false with what is wrong in why.
  // flags gets the flags of its entry.
  bool RowOnPage(const unsigned char* page, unsigned r, std::string_view& row, uint16_t& flags,
                 std::string& why) const {
    const Layout& l = *layout;
    const unsigned count = U16(page + l.rowCount);
    if (r >= count) {
      why = "row " + std::to_string(r) + " is not on its page (which has " + std::to_string(count) + ")";
      return false;
    }
    if (l.rowCount + 2 + 2 * static_cast<size_t>(count) > l.pageSize) {
      why = "a page's row table is larger than the page";
      return false;
    }
    const uint16_t entry = U16(page + l.rowCount + 2 + 2 * r);
    // Rows fill the page from its end: a row ends where the one before it starts.
    const size_t start = entry & kOffsetMask;
    const size_t end = r == 0 ? l.pageSize : (U16(page + l.rowCount + 2 * r) & kOffsetMask);
    flags = static_cast<uint16_t>(entry & ~kOffsetMask);
    if (end > l.pageSize || start > end) {
      // A deleted entry may be left with any offset; only its flag counts.
      if (flags & kDeletedRow) {
        row = {};
        return true;
      }
      why = "a row's place on its page is wrong";
      return false;
    }
    row = std::string_view(reinterpret_cast<const char*>(page) + start, end - start);
    return true;
  }

  // The row a pointer leads to, checked to be on a data page; wanted is the
  // table definition the page must belong to, or 0 for a long-value page.
  bool RowAt(uint32_t pointer, uint32_t owner, std::string_view& row, uint16_t& flags,
             std::string& why) const {
    const uint32_t p = PageOf(pointer);
    const unsigned char* page = Page(p);
    if (!page) {
      why = "it points to page " + std::to_string(p) + ", beyond the end of the file";
      return false;
    }
    const bool lval = owner == 0;
    const bool fits = page[0] == kDataPage &&
                      (lval ? (layout->jet3 || std::memcmp(page + 4, "LVAL", 4) == 0)
                            : U32(page + 4) == owner);
    if (!fits) {
      why = "it points to page " + std::to_string(p) + ", which holds no " +
            (lval ? std::string("long values") : "rows of the table");
      return false;
    }
    if (!RowOnPage(page, RowOf(pointer), row, flags, why)) {
      why = "on page " + std::to_string(p) + ", " + why;
      return false;
    }
    return true;
  }

  // The definition on page first and the pages that continue it, as one
  // run of bytes (each continuation without its 8-byte header).
  std::string DefinitionBytes(uint32_t first, const std::string& what) const {
    std::string out;
    uint32_t next = first;
    for (int n = 0; next != 0; ++n) {
      const unsigned char* page = Page(next);
      if (n >= kMaxDefinitionPages || !page || page[0] != kDefinitionPage) {
        throw Error(what + " cannot be read (the file is damaged)");
      }
      const char* p = reinterpret_cast<const char*>(page);
      if (n == 0) out.assign(p, layout->pageSize);
      else out.append(p + 8, layout->pageSize - 8);
      next = U32(page + 4);
    }
    return out;
  }

  Definition ReadDefinition(uint32_t page, const std::string& name) const {
    const Layout& l = *layout;
    const std::string what = "The definition of table " + name + " in '" + path + "'";
    const std::string data = DefinitionBytes(page, what);
    const auto* b = reinterpret_cast<const unsigned char*>(data.data());
    const auto damaged = [&]() -> Error {
      return Error(what + " cannot be read (the file is damaged)");
    };
    Definition def;
    def.page = page;
    def.name = name;
    def.rows = U32(b + l.defRows);
    def.systemTable = b[l.defTableType] == 'S';
    def.varColumns = U16(b + l.defVarColumns);
    const unsigned columns = U16(b + l.defColumns);
    const uint32_t realIndexes = U32(b + l.defRealIndexes);
    def.usageMap = U32(b + l.defUsageMap);
    if (realIndexes > 1000) throw damaged();
    size_t at = l.defIndexes + realIndexes * l.realIndexSize;
    if (at + static_cast<size_t>(columns) * l.columnSize > data.size()) throw damaged();
    std::vector<std::pair<unsigned char, ColumnPlace>> raw;
    std::vector<std::pair<int, int>> digits;
    for (unsigned c = 0; c < columns; ++c, at += l.columnSize) {
      const unsigned char* col = b + at;
      ColumnPlace place;
      place.number = U16(col + l.colNumber);
      place.varIndex = U16(col + l.colVarIndex);
      place.fixedOffset = U16(col + l.colFixedOffset);
      place.length = U16(col + l.colLength);
      place.fixed = (col[l.colFlags] & 0x01) != 0;
      raw.emplace_back(col[0], place);
      digits.emplace_back(col[l.colPrecision], col[l.colScale]);
    }
    for (unsigned c = 0; c < columns; ++c) {
      // Names: a length (2 bytes in Jet 4, 1 in Jet 3), then the name.
      const size_t lengthSize = l.jet3 ? 1 : 2;
      if (at + lengthSize > data.size()) throw damaged();
      const size_t n = l.jet3 ? b[at] : U16(b + at);
      at += lengthSize;
      if (at + n > data.size()) throw damaged();
      const std::string_view text(data.data() + at, n);
      at += n;
      ColumnInfo info;
      info.name = l.jet3 ? Cp1252ToUtf8(text) : Jet4TextToUtf8(text);
      info.type = TypeOf(raw[c].first);
      const unsigned length = raw[c].second.length;
      info.size = static_cast<int>(info.type == FieldType::Text && !l.jet3 ? length / 2 : length);
      if (info.type == FieldType::Numeric) {
        // A scale never exceeds its precision.
        info.precision = std::max(digits[c].first, digits[c].second);
        info.scale = std::min(digits[c].first, digits[c].second);
      }
      def.columns.push_back(std::move(info));
      def.places.push_back(raw[c].second);
    }
    // In the order of their numbers, as Access lists them.
    std::vector<size_t> order(columns);
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t z) {
      return def.places[a].number < def.places[z].number;
    });
    Definition sorted = def;
    for (size_t i = 0; i < order.size(); ++i) {
      sorted.columns[i] = def.columns[order[i]];
      sorted.places[i] = def.places[order[i]];
    }
    return sorted;
  }

  // The table's data pages in file order, from its usage map: a bitmap of
  // pages from a start page in the map's row, or a list of map pages each
  // holding the bitmap of its share of the file.
  std::vector<uint32_t> DataPages(const Definition& def) const {
    const std::string what = "The page map of table " + def.name + " in '" + path + "'";
    std::string_view map;
    std::string why;
    if (!RowAtAnyDataPage(def.usageMap, map, why)) {
      throw Error(what + " cannot be read" + (why.empty() ? "" : ": " + why) + " (the file is damaged)");
    }
    if (map.empty()) throw Error(what + " is empty (the file is damaged)");
    std::vector<uint32_t> pages;
    const auto* m = reinterpret_cast<const unsigned char*>(map.data());
    const uint32_t total = static_cast<uint32_t>(bytes.size() / layout->pageSize);
    const auto take = [&](uint32_t first, const unsigned char* bits, size_t count) {
      for (size_t i = 0; i < count * 8; ++i) {
        if (!(bits[i / 8] & (1u << (i % 8)))) continue;
        const uint64_t p = first + static_cast<uint64_t>(i);
        if (p >= total) return;
        pages.push_back(static_cast<uint32_t>(p));
      }
    };
    if (m[0] == 0) {
      if (map.size() < 5) throw Error(what + " is cut short (the file is damaged)");
      take(U32(m + 1), m + 5, map.size() - 5);
    } else if (m[0] == 1) {
      const size_t perPage = (layout->pageSize - 4) * 8;
      for (size_t i = 0; 1 + 4 * i + 4 <= map.size(); ++i) {
        const uint32_t mapPage = U32(m + 1 + 4 * i);
        if (mapPage == 0) continue;
        const unsigned char* page = Page(mapPage);
        if (!page || page[0] != kUsageMapPage) {
          throw Error(what + " names page " + std::to_string(mapPage) +
                      ", which is no page map (the file is damaged)");
        }
        take(static_cast<uint32_t>(i * perPage), page + 4, layout->pageSize - 4);
      }
    } else {
      throw Error(what + " is of an unknown kind (the file is damaged)");
    }
    return pages;
  }

  // A usage map lives in a row of a data page of any table (or of none).
  bool RowAtAnyDataPage(uint32_t pointer, std::string_view& row, std::string& why) const {
    const unsigned char* page = Page(PageOf(pointer));
    if (!page || page[0] != kDataPage) return false;
    uint16_t flags = 0;
    return RowOnPage(page, RowOf(pointer), row, flags, why);
  }
};

bool SplitRow(const RowLayout& layout, std::string_view row, RowSplit& out, std::string& why) {
  const auto* b = reinterpret_cast<const unsigned char*>(row.data());
  const size_t size = row.size();
  const bool jet3 = layout.jet3;
  const size_t head = jet3 ? 1 : 2;  // the column count
  if (size < head + 1) {
    why = "a row is shorter than its header";
    return false;
  }
  const unsigned count = jet3 ? b[0] : U16(b);
  const size_t mask = (count + 7) / 8;
  if (head + mask > size) {
    why = "a row's null mask is larger than the row";
    return false;
  }
  const unsigned char* nulls = b + size - mask;
  const size_t tail = size - mask;  // the variable-length part ends here
  // Offsets of the variable-length columns, and where the last one ends.
  std::vector<size_t> offsets;
  if (layout.varColumns > 0) {
    if (jet3) {
      const unsigned vars = b[tail - 1];
      // Offsets are one byte; a table of jumps tells at which column they
      // pass each further 256 bytes (the last jump may be unused).
      size_t jumps = (size - 1) / 256;
      if (tail < head + 1 + jumps + vars + 1) {
        why = "a row's column table is larger than the row";
        return false;
      }
      const size_t first = tail - 2 - jumps;  // var offset 0; the others below
      if ((first - vars) / 256 < jumps) --jumps;
      size_t used = 0;
      for (unsigned i = 0; i <= vars; ++i) {
        while (used < jumps && b[tail - 2 - used] == i) ++used;
        offsets.push_back(b[first - i] + 256 * used);
      }
    } else {
      if (tail < head + 2) {
        why = "a row's column table is cut short";
        return false;
      }
      const unsigned vars = U16(b + tail - 2);
      if (tail < head + 2 + 2 * (static_cast<size_t>(vars) + 1)) {
        why = "a row's column table is larger than the row";
        return false;
      }
      for (unsigned i = 0; i <= vars; ++i) offsets.push_back(U16(b + tail - 4 - 2 * i));
    }
    for (size_t i = 0; i < offsets.size(); ++i) {
      if (offsets[i] < head || offsets[i] > tail || (i > 0 && offsets[i] < offsets[i - 1])) {
        why = "a row cannot be split into its columns";
        return false;
      }
    }
  }
  const size_t vars = offsets.empty() ? 0 : offsets.size() - 1;
  // The fixed-length columns come before the variable-length ones.
  const size_t fixedEnd = offsets.empty() ? tail : offsets[0];
  const size_t columns = layout.places.size();
  out.present.assign(columns, false);
  out.values.assign(columns, {});
  for (size_t c = 0; c < columns; ++c) {
    const ColumnPlace& place = layout.places[c];
    if (place.number >= count) continue;  // added after the row was written
    const bool bit = (nulls[place.number / 8] >> (place.number % 8)) & 1;
    if (c < layout.types.size() && layout.types[c] == FieldType::Boolean) {
      out.present[c] = bit;
      continue;
    }
    if (!bit) continue;
    if (place.fixed) {
      const size_t start = head + place.fixedOffset;
      if (start + place.length > fixedEnd) {
        why = "a row cannot be split into its columns";
        return false;
      }
      out.values[c] = row.substr(start, place.length);
    } else {
      if (place.varIndex >= vars) continue;
      const size_t start = offsets[place.varIndex];
      out.values[c] = row.substr(start, offsets[place.varIndex + 1] - start);
    }
    out.present[c] = true;
  }
  return true;
}

bool AccessFile::Recognise(const std::string& path) {
  std::string first, failure;
  if (!platform::IsRegularFile(path) || !platform::ReadFileStart(path, 64, first, failure)) {
    return false;
  }
  return HasSignature(first);
}

AccessFile::AccessFile(const std::string& path) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.path = path;
  const std::string what = "Could not read the Access database '" + path + "'";
  platform::CheckedFile file;
  std::string failure;
  if (!platform::ReadCheckedFile(
          path, [](const std::string&, const platform::FileStamp& s) { return s.regular; }, file,
          failure)) {
    throw Error(what + ": " + failure);
  }
  if (!file.accepted || !HasSignature(file.bytes)) {
    throw Error(what + ": it is no Access database (no Jet signature)");
  }
  // The file must not change while it is read (another program writing it).
  if (!(platform::StatFile(path) == file.stamp)) {
    throw Error(what + ": it changed while it was read; stop the program that writes it");
  }
  d.bytes = std::move(file.bytes);
  d.version = static_cast<unsigned char>(d.bytes[0x14]);
  d.layout = d.version == 0 ? &kJet3 : &kJet4;
  // A Jet file is whole pages; a copy that stopped early is not.
  if (d.bytes.size() % d.layout->pageSize != 0) {
    throw Error(what + ": it is cut short (not a whole number of pages; the file is damaged)");
  }
  const std::string unreadable = what + ": its table list cannot be read (the file is damaged)";
  Definition catalog;
  try {
    catalog = d.ReadDefinition(kCatalogPage, "MSysObjects");
  } catch (const Error&) {
    throw Error(unreadable);
  }
  TableInfo catalogInfo{"MSysObjects", catalog.columns, catalog.rows};
  const auto column = [&](const char* name) {
    const ColumnInfo* c = catalogInfo.Find(name);
    if (!c) throw Error(unreadable);
    return static_cast<size_t>(c - catalogInfo.columns.data());
  };
  const size_t idColumn = column("Id"), nameColumn = column("Name"), typeColumn = column("Type"),
               flagsColumn = column("Flags");
  std::vector<std::pair<std::string, uint32_t>> userTables;
  size_t entries = 0;
  // Only these are read: the catalog's long values (properties, modules)
  // are no concern of the import.
  std::vector<bool> wanted(catalog.columns.size(), false);
  for (size_t c : {idColumn, nameColumn, typeColumn, flagsColumn}) wanted[c] = true;
  try {
    Rows rows(*this, catalog, wanted);
    std::vector<Cell> row;
    while (rows.Next(row)) {
      ++entries;
      // Type 1: a table of this file; Flags 0x80000000 and 0x2 mark the
      // system's own tables.
      if (row[typeColumn].null || row[typeColumn].integer != 1 || row[idColumn].null) continue;
      const uint32_t flags = row[flagsColumn].null ? 0 : static_cast<uint32_t>(row[flagsColumn].integer);
      if (flags & 0x80000002u) continue;
      userTables.emplace_back(row[nameColumn].bytes,
                              static_cast<uint32_t>(row[idColumn].integer) & 0x00ffffffu);
    }
  } catch (const Error&) {
    throw Error(unreadable);
  }
  // Every Access file lists at least its own system tables.
  if (entries == 0) throw Error(unreadable);
  for (const auto& [name, page] : userTables) {
    Definition def = d.ReadDefinition(page, name);
    if (def.systemTable) continue;
    tables_.push_back(TableInfo{name, def.columns, def.rows});
    d.definitions.push_back(std::move(def));
  }
}

AccessFile::~AccessFile() = default;

bool AccessFile::IsJet3() const { return impl_->layout->jet3; }

std::string AccessFile::FormatName() const {
  switch (impl_->version) {
    case 0: return "Jet 3 (Access 97)";
    case 1: return "Jet 4 (Access 2000-2003)";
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
  const AccessFile::Impl& file;
  const Definition& def;
  std::vector<uint32_t> pages;
  size_t pageIndex = 0;
  unsigned rowOnPage = 0, rowsOnPage = 0;
  int64_t rowNumber = 0;
  RowLayout layout;
  RowSplit split;
  std::vector<bool> wanted;  // empty: every column

  Impl(const AccessFile::Impl& f, const Definition& d) : file(f), def(d), layout(d.Layout()) {
    layout.jet3 = f.layout->jet3;
  }

  [[noreturn]] void Damaged(const std::string& detail) const {
    throw Error("Could not read table " + def.name + " of '" + file.path + "' at row " +
                std::to_string(rowNumber + 1) + ": " + detail + " (the file is damaged)");
  }

  std::string Text(std::string_view raw) const {
    return file.layout->jet3 ? Cp1252ToUtf8(raw) : Jet4TextToUtf8(raw);
  }

  // A Memo or OLE value: a 12-byte header in the row (length and flags, then
  // where the data is), the data inline after it, in one row of a long-value
  // page or in a chain of such rows, each starting with the next one's place.
  // Each page must be a long-value page holding that row, and the pieces
  // must add up to the length the header gives.
  std::string LongValue(std::string_view value, const std::string& column) const {
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const auto bad = [&](const std::string& what) {
      Damaged("the long value of " + column + " " + what);
    };
    if (value.size() < kLongValueHeader) bad("is cut short");
    const uint32_t header = U32(p);
    const size_t length = header & 0x00ffffff;
    const uint32_t kind = header & 0xff000000u;
    if (kind == 0x80000000u) {
      if (value.size() - kLongValueHeader != length) {
        bad("holds " + std::to_string(value.size() - kLongValueHeader) + " bytes, its header says " +
            std::to_string(length));
      }
      return std::string(value.substr(kLongValueHeader));
    }
    if (kind != 0x40000000u && kind != 0) bad("has unknown flags");
    const bool chained = kind == 0;
    uint32_t pointer = U32(p + 4);
    std::string data;
    for (int pages = 0; pointer != 0; ++pages) {
      if (pages >= kMaxLongValuePages) bad("has a page chain that does not end");
      std::string_view piece;
      uint16_t flags = 0;
      std::string why;
      if (!file.RowAt(pointer, 0, piece, flags, why)) bad("cannot be read: " + why);
      if (!chained) {
        data.assign(piece);
        break;
      }
      if (piece.size() < 4) bad("has a piece that is cut short");
      pointer = U32(reinterpret_cast<const unsigned char*>(piece.data()));
      data.append(piece.substr(4));
      if (data.size() > length) break;
    }
    if (data.size() != length) {
      bad("has " + std::to_string(data.size()) + " bytes on its pages, its header says " +
          std::to_string(length));
    }
    return data;
  }

  void Fill(size_t c, Cell& cell) const {
    const ColumnInfo& column = def.columns[c];
    cell = Cell{};
    if (column.type == FieldType::Boolean) {
      // A Yes/No value lives in the null mask: "null" there means No.
      cell.null = false;
      cell.integer = split.present[c] ? 1 : 0;
      return;
    }
    if (!split.present[c]) return;
    const std::string_view value = split.values[c];
    const auto* p = reinterpret_cast<const unsigned char*>(value.data());
    const auto need = [&](size_t n) {
      if (value.size() < n) Damaged("the value of " + column.name + " is cut short");
    };
    cell.null = false;
    switch (column.type) {
      case FieldType::Boolean: break;
      case FieldType::Byte: need(1); cell.integer = p[0]; break;
      case FieldType::Int16: need(2); cell.integer = static_cast<int16_t>(U16(p)); break;
      case FieldType::Int32: need(4); cell.integer = static_cast<int32_t>(U32(p)); break;
      case FieldType::Money: need(8); cell.integer = Int64At(p); break;
      case FieldType::Float: need(4); cell.real = FloatAt(p); break;
      case FieldType::Double:
      case FieldType::DateTime: need(8); cell.real = DoubleAt(p); break;
      case FieldType::Numeric:
        need(17);
        cell.numericFits = DecodeJetNumeric(value.substr(0, 17), cell.integer);
        break;
      case FieldType::Text: cell.bytes = Text(value); break;
      case FieldType::Memo: cell.bytes = Text(LongValue(value, column.name)); break;
      case FieldType::OleObject: cell.bytes = LongValue(value, column.name); break;
      case FieldType::Binary:
      case FieldType::Guid:
      case FieldType::Other: cell.bytes.assign(value); break;
    }
  }
};

namespace {
const Definition& DefinitionOf(const std::vector<TableInfo>& tables,
                               const std::vector<Definition>& definitions, const TableInfo& table) {
  for (size_t i = 0; i < tables.size(); ++i) {
    if (&tables[i] == &table) return definitions[i];
  }
  throw Error("Could not read table " + table.name + ": it is not a table of the file");
}
}  // namespace

AccessFile::Rows::Rows(AccessFile& file, const TableInfo& table)
    : impl_(std::make_unique<Impl>(*file.impl_,
                                   DefinitionOf(file.tables_, file.impl_->definitions, table))) {
  impl_->pages = impl_->file.DataPages(impl_->def);
}

AccessFile::Rows::Rows(AccessFile& file, const Definition& definition, std::vector<bool> wanted)
    : impl_(std::make_unique<Impl>(*file.impl_, definition)) {
  impl_->pages = impl_->file.DataPages(impl_->def);
  impl_->wanted = std::move(wanted);
}

AccessFile::Rows::~Rows() = default;

bool AccessFile::Rows::Next(std::vector<Cell>& row) {
  Impl& d = *impl_;
  const Layout& l = *d.file.layout;
  for (;;) {
    if (d.rowOnPage >= d.rowsOnPage) {
      // The next page of the map that is a data page of this table; a page
      // freed since the map was written is left out.
      if (d.pageIndex >= d.pages.size()) return false;
      const unsigned char* page = d.file.Page(d.pages[d.pageIndex++]);
      d.rowOnPage = 0;
      d.rowsOnPage = page && page[0] == kDataPage && U32(page + 4) == d.def.page
                         ? U16(page + l.rowCount)
                         : 0;
      continue;
    }
    const unsigned char* page = d.file.Page(d.pages[d.pageIndex - 1]);
    std::string_view bytes;
    uint16_t flags = 0;
    std::string why;
    if (!d.file.RowOnPage(page, d.rowOnPage++, bytes, flags, why)) d.Damaged(why);
    if (flags & kDeletedRow) continue;
    if (flags & kMovedRow) {
      if (bytes.size() < 4) d.Damaged("a moved row's pointer is cut short");
      const uint32_t to = U32(reinterpret_cast<const unsigned char*>(bytes.data()));
      if (!d.file.RowAt(to, d.def.page, bytes, flags, why)) d.Damaged("a moved row cannot be found: " + why);
    }
    if (!SplitRow(d.layout, bytes, d.split, why)) d.Damaged(why);
    row.resize(d.def.columns.size());
    for (size_t c = 0; c < row.size(); ++c) {
      if (d.wanted.empty() || (c < d.wanted.size() && d.wanted[c])) d.Fill(c, row[c]);
      else row[c] = Cell{};
    }
    ++d.rowNumber;
    return true;
  }
}

}  // namespace ls::storage::access
