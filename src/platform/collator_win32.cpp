// The case-insensitive linguistic comparison over CompareStringEx.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32_util.h"

namespace ls::platform {

// Nothing to hold: the invariant locale's table is the system's.
NocaseCollator::NocaseCollator() {}
NocaseCollator::~NocaseCollator() {}

int NocaseCollator::Compare(std::string_view a, std::string_view b) const {
  const std::wstring x = win32::Wide(a), y = win32::Wide(b);
  // LINGUISTIC_IGNORECASE ignores letter case in every script; accents count.
  // SORT_STRINGSORT keeps hyphens and apostrophes as characters, as ICU does.
  const int r = CompareStringEx(LOCALE_NAME_INVARIANT, LINGUISTIC_IGNORECASE | SORT_STRINGSORT,
                                x.data(), static_cast<int>(x.size()), y.data(),
                                static_cast<int>(y.size()), nullptr, nullptr, 0);
  // Cannot fail for valid arguments; the code-unit order keeps it total.
  if (r == 0) return x < y ? -1 : y < x ? 1 : 0;
  return r == CSTR_LESS_THAN ? -1 : r == CSTR_GREATER_THAN ? 1 : 0;
}

}  // namespace ls::platform
