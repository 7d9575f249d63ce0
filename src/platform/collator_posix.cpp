// The case-insensitive linguistic comparison over ICU.
#include <unicode/ucol.h>

#include <string>

#include "platform/platform.h"
#include "support/error.h"

namespace ls::platform {

NocaseCollator::NocaseCollator() {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open("", &status);
  if (U_FAILURE(status) || !collator) {
    if (collator) ucol_close(collator);
    throw Error(std::string("Could not create the text collation: ") + u_errorName(status));
  }
  ucol_setStrength(collator, UCOL_SECONDARY);
  impl_ = collator;
}

NocaseCollator::~NocaseCollator() { ucol_close(static_cast<UCollator*>(impl_)); }

int NocaseCollator::Compare(std::string_view a, std::string_view b) const {
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r =
      ucol_strcollUTF8(static_cast<const UCollator*>(impl_), a.data(),
                       static_cast<int32_t>(a.size()), b.data(), static_cast<int32_t>(b.size()),
                       &status);
  // Cannot fail for in-memory UTF-8; a byte order keeps the order total.
  if (U_FAILURE(status)) return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

}  // namespace ls::platform
