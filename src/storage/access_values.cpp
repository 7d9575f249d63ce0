// The value forms of an Access file that need no library: dates, Jet 4 text
// and Decimal digits, and the names of the column types.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"
#include "storage/access_file.h"

namespace ls::storage::access {

// Maps each type to the label Access shows for it; Other, and any value outside the enumerators,
// falls through to "unknown type", which TypeMismatch then puts into its message.
std::string FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::Boolean: return "Yes/No";
    case FieldType::Byte: return "Byte";
    case FieldType::Int16: return "Integer";
    case FieldType::Int32: return "Long Integer";
    case FieldType::Money: return "Currency";
    case FieldType::Float: return "Single";
    case FieldType::Double: return "Double";
    case FieldType::DateTime: return "Date/Time";
    case FieldType::Binary: return "Binary";
    case FieldType::Text: return "Text";
    case FieldType::OleObject: return "OLE Object";
    case FieldType::Memo: return "Memo";
    case FieldType::Guid: return "Replication ID";
    case FieldType::Numeric: return "Decimal";
    case FieldType::Other: break;
  }
  return "unknown type";
}

// Returns the first column whose name matches, so of two names that differ only in case the
// earlier one wins; nullptr when none matches.
const ColumnInfo* TableInfo::Find(std::string_view column) const {
  for (const auto& c : columns) {
    if (AsciiIEquals(c.name, column)) return &c;
  }
  return nullptr;
}

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that February and its leap day end the year; the era division
  // rounds down for negative years, which keeps yoe within 0..399.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  // Inverse of DaysFromCivil: shifts the count to the same March-based origin, splits it into a
  // 400-year era and the day within that era, then turns the day of the year into a month starting
  // in March; months 1 and 2 belong to the following year, hence the +1 on year.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

}  // namespace

std::optional<DateTime> JetDateToDateTime(double days) {
  // Beyond about ±3.7 million days the year leaves 100..9999 anyway.
  if (!std::isfinite(days) || std::fabs(days) > 4e6) return std::nullopt;
  // The whole part counts days from 1899-12-30 (towards zero), and the
  // fraction is the time of that day whatever the sign: -1.25 is
  // 1899-12-29 06:00.
  double whole = std::trunc(days);
  // The fraction is taken by absolute value, so -0.5 truncates to day 0 and gives 12:00 on
  // 1899-12-30, the same as 0.5.
  int64_t millis = std::llround(std::fabs(days - whole) * 86400000.0);
  int64_t day = static_cast<int64_t>(whole);
  // Rounding to milliseconds can reach a whole day: 0.9999999999 gives 86400000, which carries
  // into 1899-12-31 00:00:00.000, so the hour never reaches 24.
  if (millis >= 86400000) {
    millis -= 86400000;
    day += 1;
  }
  DateTime t;
  CivilFromDays(DaysFromCivil(1899, 12, 30) + day, t.year, t.month, t.day);
  // The 4e6 bound above is coarse; the exact year range is checked here, after the calendar
  // conversion.
  if (t.year < 100 || t.year > 9999) return std::nullopt;
  t.hour = static_cast<int>(millis / 3600000);
  t.minute = static_cast<int>(millis / 60000 % 60);
  t.second = static_cast<int>(millis / 1000 % 60);
  t.millisecond = static_cast<int>(millis % 1000);
  return t;
}

std::string Jet4TextToUtf8(std::string_view bytes) {
  std::u16string units;
  units.reserve(bytes.size());
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    // The compressed form is on at the start, so FF FE 41 42 00 43 00 reads 'A' and 'B', switches
    // to two-byte units at the 00, and then reads U+0043.
    bool compressed = true;
    size_t i = 2;
    while (i < bytes.size()) {
      if (byte(i) == 0) {
        compressed = !compressed;
        ++i;
      } else if (compressed) {
        units.push_back(static_cast<char16_t>(byte(i)));
        ++i;
      } else if (i + 1 < bytes.size()) {
        units.push_back(static_cast<char16_t>(byte(i) | (byte(i + 1) << 8)));
        i += 2;
      } else {
        break;  // half a character at the end: dropped
      }
    }
  } else {
    // Plain UCS-2, also used for input of fewer than two bytes or without the FF FE mark; the loop
    // condition leaves out a trailing odd byte.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      units.push_back(static_cast<char16_t>(byte(i) | (byte(i + 1) << 8)));
    }
  }
  // Utf16ToUtf8 joins surrogate pairs and replaces a lone half.
  return Utf16ToUtf8(units);
}

// value is written only on success, so on false it keeps what the caller had. The digits are
// unscaled: 12345 in a column of scale 2 means 123.45.
bool DecodeJetNumeric(std::string_view bytes, int64_t& value) {
  if (bytes.size() < 17) return false;
  const auto word = [&](size_t k) {
    uint32_t w = 0;
    for (int b = 3; b >= 0; --b) {
      // Byte b of word k sits at offset 1 + 4k + b, and reading b from 3 down shifts the last byte
      // to the top, so the bytes 39 30 00 00 give 0x3039, which is 12345.
      w = (w << 8) | static_cast<unsigned char>(bytes[1 + 4 * k + static_cast<size_t>(b)]);
    }
    return w;
  };
  // Words 0 and 1 are the high 64 bits; anything there does not fit.
  if (word(0) != 0 || word(1) != 0) return false;
  const uint64_t magnitude = (static_cast<uint64_t>(word(2)) << 32) | word(3);
  const bool negative = (static_cast<unsigned char>(bytes[0]) & 0x80) != 0;
  if (negative) {
    // A negative magnitude may reach 2^63, one more than the positive limit; exactly 2^63 is set
    // as INT64_MIN directly, because negating it as int64_t would overflow.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    value = magnitude == static_cast<uint64_t>(INT64_MAX) + 1
                ? INT64_MIN
                : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
    value = static_cast<int64_t>(magnitude);
  }
  return true;
}

namespace {

bool IsNumberKind(Kind kind) {
  return kind == Kind::Ident || kind == Kind::Count || kind == Kind::Int || kind == Kind::Counter;
}

bool IsNumberType(FieldType type) {
  switch (type) {
    case FieldType::Byte:
    case FieldType::Int16:
    case FieldType::Int32:
    case FieldType::Money:
    case FieldType::Float:
    case FieldType::Double:
    case FieldType::Numeric:
      return true;
    default:
      return false;
  }
}

bool IsTextType(FieldType type) {
  return type == FieldType::Text || type == FieldType::Memo || type == FieldType::OleObject ||
         type == FieldType::Binary;
}

// 10^n for n in 0..18.
int64_t PowerOfTen(int n) {
  // Callers keep n within 0..18: Scaled checks from before calling, and its scale is 0 or 4. 10^19
  // would not fit int64_t.
  int64_t p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::Ident: return "an identifier";
    case Kind::Count: return "a count";
    case Kind::Counter: return "a counter";
    case Kind::Text: return "a text";
    case Kind::Int: return "an integer";
    case Kind::DateTime: return "a date and time";
    case Kind::LongText: return "a long text";
    case Kind::Key: return "a key";
  }
  return "a value";
}

// The cell's value x 10^scale as an exact integer (scale 0: a whole
// number, 4: a counter); nullopt when it has more fraction digits or does
// not fit 64 bits.
std::optional<int64_t> Scaled(const ColumnInfo& theirs, const Cell& cell, int scale,
                              std::string& why) {
  // v holds the stored digits and from says how many of them are fraction digits; v is then moved
  // from from digits to scale digits.
  int64_t v = cell.integer;
  int from = 0;  // the fraction digits v carries
  switch (theirs.type) {
    case FieldType::Byte:
    case FieldType::Int16:
    case FieldType::Int32:
      break;
    case FieldType::Money:
      from = 4;
      break;
    case FieldType::Numeric:
      if (!cell.numericFits) {
        why = "is too large";
        return std::nullopt;
      }
      from = theirs.scale;
      break;
    case FieldType::Float:
    case FieldType::Double: {
      const double x = cell.real * static_cast<double>(PowerOfTen(scale));
      // 9.2e18 stays under INT64_MAX (about 9.22e18), so the cast of r below stays in range.
      if (!std::isfinite(x) || std::fabs(x) > 9.2e18) {
        why = "is too large";
        return std::nullopt;
      }
      // nearbyint uses the current rounding mode, by default to nearest: 1.23456 into a counter
      // gives 12345.6, which becomes 12346.
      const double r = std::nearbyint(x);
      // A counter keeps four fraction digits of what the double holds; a
      // whole number must be whole.
      if (scale == 0 && r != x) {
        why = "has a fraction";
        return std::nullopt;
      }
      return static_cast<int64_t>(r);
    }
    default:
      why = "is no number";
      return std::nullopt;
  }
  // A Numeric column's scale is read from the file; outside 0..18 PowerOfTen would overflow.
  if (from < 0 || from > 18) {
    why = "has an unusual scale";
    return std::nullopt;
  }
  // Dropping digits must be exact: Money 123400 (12.34) into a whole number gives 123400 % 10000 =
  // 3400, hence "has a fraction", while 120000 gives 12.
  if (from > scale) {
    const int64_t p = PowerOfTen(from - scale);
    if (v % p != 0) {
      why = "has a fraction";
      return std::nullopt;
    }
    return v / p;
  }
  // Adding digits multiplies: Numeric 12345 at scale 2 into a counter becomes 12345 x 100 =
  // 1234500, once the bounds check shows that v * p cannot overflow.
  const int64_t p = PowerOfTen(scale - from);
  if (v > INT64_MAX / p || v < INT64_MIN / p) {
    why = "is too large";
    return std::nullopt;
  }
  return v * p;
}

}  // namespace

// Number types fill the four numeric kinds, the four text-like types fill Text and LongText, and
// Date/Time fills DateTime only; Yes/No, Replication ID and Key pairings always get the message,
// e.g. "a Yes/No column cannot hold a counter".
std::string TypeMismatch(const ColumnDef& ours, const ColumnInfo& theirs) {
  bool fits = false;
  if (IsNumberKind(ours.kind)) {
    fits = IsNumberType(theirs.type);
  } else if (ours.kind == Kind::Text || ours.kind == Kind::LongText) {
    fits = IsTextType(theirs.type);
  } else if (ours.kind == Kind::DateTime) {
    fits = theirs.type == FieldType::DateTime;
  }
  if (fits) return {};
  return "a " + FieldTypeName(theirs.type) + " column cannot hold " + KindName(ours.kind);
}

Converted ConvertCell(const ColumnDef& ours, const ColumnInfo& theirs, const Cell& cell) {
  Converted out;
  // A null cell becomes What::Null before the type check, so nulls pass even in columns whose type
  // would not fit.
  if (cell.null) return out;
  if (const std::string mismatch = TypeMismatch(ours, theirs); !mismatch.empty()) {
    throw Error(mismatch);
  }
  std::string why;
  switch (ours.kind) {
    case Kind::Ident:
    case Kind::Count:
    case Kind::Int: {
      const auto v = Scaled(theirs, cell, 0, why);
      if (!v) throw Error("the value " + why);
      // Only Int is limited to 32 bits; Ident and Count keep the full 64-bit value.
      if (ours.kind == Kind::Int && (*v < INT32_MIN || *v > INT32_MAX)) {
        throw Error("the value " + std::to_string(*v) + " does not fit a 32-bit integer");
      }
      out.what = Converted::What::Integer;
      out.integer = *v;
      return out;
    }
    case Kind::Counter: {
      // Counters keep four fraction digits, so Currency passes through unchanged and a Double 2.5
      // becomes 25000.
      const auto v = Scaled(theirs, cell, 4, why);
      if (!v) throw Error("the value " + why);
      out.what = Converted::What::Scaled;
      out.integer = *v;
      return out;
    }
    case Kind::Text:
    case Kind::LongText:
      out.what = Converted::What::Text;
      // Long binary columns hold the text in the old host's code page.
      out.text = theirs.type == FieldType::OleObject || theirs.type == FieldType::Binary
                     ? Cp1252ToUtf8(cell.bytes)
                     : cell.bytes;
      return out;
    case Kind::DateTime: {
      const auto d = JetDateToDateTime(cell.real);
      if (!d) throw Error("the value is no date between the years 100 and 9999");
      out.what = Converted::What::DateTime;
      out.dateTime = *d;
      return out;
    }
    // Key never gets here for a non-null cell: TypeMismatch fits nothing to Key, so the throw
    // above has already ended the call.
    case Kind::Key:
      break;
  }
  return out;
}

}  // namespace ls::storage::access
