// The case-insensitive linguistic comparison over ICU.
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "base/error.h"

namespace ls::platform {

NocaseCollator::NocaseCollator() {
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name opens ICU's root collation, so the order does not follow the system
  // locale.
  UCollator* collator = ucol_open("", &status);
  if (U_FAILURE(status) || !collator) {
    // A collator returned with a failure status is closed here, because the constructor throws and
    // the destructor will not run.
    if (collator) ucol_close(collator);
    throw Error(std::string("Could not create the text collation: ") + u_errorName(status));
  }
  // Secondary strength compares base letters and accents but not case: 'Résumé' equals 'résumé'
  // but not 'resume'.
  ucol_setStrength(collator, UCOL_SECONDARY);
  impl_ = collator;
}

NocaseCollator::~NocaseCollator() { ucol_close(static_cast<UCollator*>(impl_)); }

// Returns -1, 0 or 1. Explicit sizes are passed, so embedded NUL bytes take part in the
// comparison.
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

std::string NocaseCollator::SortKey(std::string_view utf8) const {
  // UTF-16 for ICU; broken UTF-8 becomes U+FFFD, as the comparison sees it.
  std::u16string text(utf8.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  // utf8.size()+1 UTF-16 units is enough, since each UTF-8 byte yields at most one unit. length
  // receives the count of units written.
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(text.data()), static_cast<int32_t>(text.size()),
                       &length, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr,
                       &status);
  if (U_FAILURE(status)) throw Error(std::string("Could not convert text: ") + u_errorName(status));
  const auto* collator = static_cast<const UCollator*>(impl_);
  const auto* chars = reinterpret_cast<const UChar*>(text.data());
  // Tries a 256-byte key first. ucol_getSortKey reports the full size needed, so a longer key gets
  // a second call.
  std::string key(256, '\0');
  int32_t size = ucol_getSortKey(collator, chars, length, reinterpret_cast<uint8_t*>(key.data()),
                                 static_cast<int32_t>(key.size()));
  if (size > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<size_t>(size));
    size = ucol_getSortKey(collator, chars, length, reinterpret_cast<uint8_t*>(key.data()), size);
  }
  // Without the terminating 0 byte.
  key.resize(size > 0 ? static_cast<size_t>(size - 1) : 0);
  return key;
}

std::string NocaseCollator::Version() const {
  UVersionInfo info;
  ucol_getVersion(static_cast<const UCollator*>(impl_), info);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string v;
  // Each of the four version bytes becomes two lowercase hex digits, giving eight characters.
  for (uint8_t b : info) {
    v += kHex[b >> 4];
    v += kHex[b & 15];
  }
  return v;
}

}  // namespace ls::platform
