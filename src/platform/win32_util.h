/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code-page calls, and turns error codes
 * into trimmed UTF-8 message text. Each conversion calls twice: once with no buffer to measure,
 * then once to fill a string of that size.
 */
#pragma once
// Internal to the Win32 platform files: UTF-8 <-> UTF-16 and the system's
// text for an error code.
#include <windows.h>

#include <string>
#include <string_view>

namespace ls::platform::win32 {

inline std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The length is given explicitly, so n counts no terminator.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

inline std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), s.data(), n,
                      nullptr, nullptr);
  return s;
}

// FormatMessage's text for the code, without the trailing line break.
inline std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text, hence the
  // pointer-to-pointer cast and the LocalFree.
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  // Trims trailing CR, LF and spaces: "Access is denied.\r\n" becomes "Access is denied.".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
    text.pop_back();
  // A code the system has no text for gives, for example, "System error 1234".
  if (text.empty()) return "System error " + std::to_string(code);
  return Utf8(text);
}

// GetLastError must still hold the failing call's code, so call this before any other system call.
inline std::string LastErrorText() { return ErrorText(GetLastError()); }

}  // namespace ls::platform::win32
