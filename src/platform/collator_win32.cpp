// The case-insensitive linguistic comparison over CompareStringEx.
#include <windows.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32_util.h"

namespace ls::platform {
namespace {
// LINGUISTIC_IGNORECASE ignores letter case in every script; accents count.
// SORT_STRINGSORT keeps hyphens and apostrophes as characters, as ICU does.
constexpr DWORD kFlags = LINGUISTIC_IGNORECASE | SORT_STRINGSORT;
}  // namespace

// Nothing to hold: the invariant locale's table is the system's.
NocaseCollator::NocaseCollator() {}
NocaseCollator::~NocaseCollator() {}

int NocaseCollator::Compare(std::string_view a, std::string_view b) const {
  const std::wstring x = win32::Wide(a), y = win32::Wide(b);
  const int r = CompareStringEx(LOCALE_NAME_INVARIANT, kFlags,
                                x.data(), static_cast<int>(x.size()), y.data(),
                                static_cast<int>(y.size()), nullptr, nullptr, 0);
  // Cannot fail for valid arguments; the code-unit order keeps it total.
  if (r == 0) return x < y ? -1 : y < x ? 1 : 0;
  return r == CSTR_LESS_THAN ? -1 : r == CSTR_GREATER_THAN ? 1 : 0;
}

std::string NocaseCollator::SortKey(std::string_view utf8) const {
  const std::wstring text = win32::Wide(utf8);
  // LCMAP_SORTKEY writes bytes; the size is in bytes too.
  const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_SORTKEY | kFlags, text.data(),
                                 static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return {};
  std::string key(static_cast<size_t>(size), '\0');
  LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_SORTKEY | kFlags, text.data(),
                static_cast<int>(text.size()), reinterpret_cast<LPWSTR>(key.data()), size, nullptr,
                nullptr, 0);
  while (!key.empty() && key.back() == '\0') key.pop_back();
  return key;
}

std::string NocaseCollator::Version() const {
  NLSVERSIONINFOEX info{};
  info.dwNLSVersionInfoSize = sizeof info;
  if (!GetNLSVersionEx(COMPARE_STRING, LOCALE_NAME_INVARIANT, &info)) return "win32";
  return "win32-" + std::to_string(info.dwNLSVersion) + "-" + std::to_string(info.dwDefinedVersion);
}

}  // namespace ls::platform
