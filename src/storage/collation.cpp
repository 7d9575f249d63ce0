#include "storage/collation.h"

#include <sqlite3.h>
#include <unicode/ucol.h>

#include <string>

#include "support/error.h"

namespace ls::storage::detail {
namespace {

int Compare(void* context, int lengthA, const void* a, int lengthB, const void* b) {
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r =
      ucol_strcollUTF8(static_cast<const UCollator*>(context), static_cast<const char*>(a),
                       lengthA, static_cast<const char*>(b), lengthB, &status);
  if (U_FAILURE(status)) {
    // Cannot happen for in-memory UTF-8; fall back to a byte order so the
    // comparison stays a total order.
    const std::string_view x(static_cast<const char*>(a), static_cast<size_t>(lengthA));
    const std::string_view y(static_cast<const char*>(b), static_cast<size_t>(lengthB));
    return x.compare(y);
  }
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

void Destroy(void* context) { ucol_close(static_cast<UCollator*>(context)); }

}  // namespace

void RegisterNocaseCollation(sqlite3* db) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open("", &status);
  if (U_FAILURE(status) || !collator) {
    throw Error(std::string("Could not create the text collation: ") + u_errorName(status));
  }
  ucol_setStrength(collator, UCOL_SECONDARY);
  if (sqlite3_create_collation_v2(db, "LS_NOCASE", SQLITE_UTF8, collator, Compare, Destroy) !=
      SQLITE_OK) {
    ucol_close(collator);
    throw Error(std::string("Could not register the text collation: ") + sqlite3_errmsg(db));
  }
}

}  // namespace ls::storage::detail
