#pragma once
// Reading the old Windows server's Access database (LS.mdb, Jet 3 or Jet 4)
// from its pages: its tables, their columns, and their rows as plain values,
// before any conversion to the server's column kinds.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/database.h"

namespace ls::storage::access {

// The column types of the file (Access's names in comments).
enum class FieldType {
  Boolean,   // Yes/No
  Byte,      // Number (Byte)
  Int16,     // Number (Integer)
  Int32,     // Number (Long Integer)
  Money,     // Currency: 64-bit integer, value x 10,000
  Float,     // Number (Single)
  Double,    // Number (Double)
  DateTime,  // Date/Time: days since 1899-12-30 as a double, local time
  Binary,    // Binary
  Text,      // Text(n)
  OleObject, // OLE Object (long binary)
  Memo,      // Memo (long text)
  Guid,      // Replication ID
  Numeric,   // Decimal(precision, scale)
  Other,
};

// The name Access gives the type, for messages ("Currency", "OLE Object").
std::string FieldTypeName(FieldType type);

struct ColumnInfo {
  std::string name;
  FieldType type = FieldType::Other;
  int size = 0;  // Text: characters
  int precision = 0, scale = 0;  // Numeric
};

struct TableInfo {
  std::string name;
  std::vector<ColumnInfo> columns;
  int64_t rows = 0;  // as the table's definition counts them
  const ColumnInfo* Find(std::string_view column) const;  // ignores letter case
};

// One value of a row as the file holds it.
struct Cell {
  bool null = true;
  // Boolean (0 or 1), Byte, Int16, Int32; Money: value x 10,000; Numeric:
  // the digits without the decimal point (numericFits false when they do
  // not fit 64 bits), the column's scale telling where the point is.
  int64_t integer = 0;
  bool numericFits = true;
  double real = 0;  // Float, Double, DateTime
  // Text, Memo: the text as UTF-8; Binary, OleObject: the bytes.
  std::string bytes;
};

// A Jet date (days since 1899-12-30, the fraction the time of day, also for
// days before 1899-12-30) as a local date and time, rounded to milliseconds;
// nullopt outside the years 100 to 9999 or for a value that is no number.
std::optional<DateTime> JetDateToDateTime(double days);

// Jet 4 text: UCS-2 little-endian, or "compressed" (starting with FF FE, one
// byte per character for runs of characters below 256, a 0 byte switching
// between the two forms). Gives UTF-8; surrogate pairs are joined.
std::string Jet4TextToUtf8(std::string_view bytes);

// The 17 bytes of a Jet 4 Decimal: the sign byte (0x80: negative), then the
// 96-bit-and-more magnitude as four 32-bit little-endian words, the most
// significant first. False when the magnitude does not fit 64 bits signed.
bool DecodeJetNumeric(std::string_view bytes, int64_t& value);

// A cell converted to one of the server's column kinds.
struct Converted {
  enum class What { Null, Integer, Scaled, Text, DateTime } what = What::Null;
  int64_t integer = 0;  // Integer; Scaled: value x 10,000
  std::string text;     // UTF-8
  DateTime dateTime;
};

// Why a column of this type cannot fill a column of the server's kind
// ("a Date/Time column cannot hold a counter"); empty when it can.
std::string TypeMismatch(const ColumnDef& ours, const ColumnInfo& theirs);

// The cell as the server stores the column: numbers as integers (a counter
// scaled by 10,000), texts as UTF-8 (OLE Object and Binary bytes read as
// Windows-1252), dates unchanged. Raises ls::Error saying what is wrong
// with the value (a fraction in a whole number, a number too large, a date
// out of range); the caller adds where it is.
Converted ConvertCell(const ColumnDef& ours, const ColumnInfo& theirs, const Cell& cell);

// One column as its table's definition lays it out in the rows.
struct ColumnPlace {
  unsigned number = 0;    // its bit in the null mask
  unsigned varIndex = 0;  // variable-length: its place in the offset table
  unsigned fixedOffset = 0;  // fixed-length: after the column count
  unsigned length = 0;       // fixed-length: its bytes
  bool fixed = false;
};

struct RowLayout {
  bool jet3 = false;
  unsigned varColumns = 0;  // the table's variable-length columns
  std::vector<ColumnPlace> places;
  std::vector<FieldType> types;  // as places
};

// A row split into its columns: for each column of the layout whether it
// holds a value (a Yes/No column: its value) and its bytes within the row.
struct RowSplit {
  std::vector<bool> present;
  std::vector<std::string_view> values;
};

// Splits a row as Jet lays it out: the column count, the fixed-length
// columns, the variable-length ones, their offsets (two bytes each in Jet 4;
// one in Jet 3, with a table of the columns where they pass each further 256
// bytes), their count and the null mask, the last three from the row's end.
// A row written before columns were added holds fewer columns: those are
// null. False, with what is wrong in why, when the row's own numbers do not
// fit it.
bool SplitRow(const RowLayout& layout, std::string_view row, RowSplit& out, std::string& why);

struct Definition;  // a table's layout in the file

class AccessFile {
 public:
  // Whether the file at path is an Access database (Jet 3, Jet 4 or ACE), by
  // the signature in its first page, whatever the file is called. False for
  // a missing or unreadable file and for anything else.
  static bool Recognise(const std::string& path);

  // Reads the file (whole, once) and its table list; raises ls::Error
  // naming the file when it is no Access database, its catalog cannot be
  // read, or it changed while it was read.
  explicit AccessFile(const std::string& path);
  ~AccessFile();
  AccessFile(const AccessFile&) = delete;
  AccessFile& operator=(const AccessFile&) = delete;

  // "Jet 4 (Access 2000-2003)" and the like.
  std::string FormatName() const;
  bool IsJet3() const;
  // The user tables (not the MSys ones), with their columns.
  const std::vector<TableInfo>& Tables() const { return tables_; }
  const TableInfo* FindTable(std::string_view name) const;  // ignores letter case

  // Walks the rows of one table in the order the file keeps them. Next
  // fills row with one Cell per column of the TableInfo; false at the end.
  // Deleted rows are left out, a row that moved is read at its new place,
  // and columns added after a row was written are null in it. Raises
  // ls::Error naming the table, the row and what is wrong when a row or a
  // long value cannot be read.
  class Rows {
   public:
    Rows(AccessFile& file, const TableInfo& table);
    // The catalog's rows, with only the wanted columns read (the others null).
    Rows(AccessFile& file, const Definition& definition, std::vector<bool> wanted);
    ~Rows();
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    bool Next(std::vector<Cell>& row);

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<TableInfo> tables_;
};

}  // namespace ls::storage::access
