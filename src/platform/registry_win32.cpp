// The registry: HKEY_LOCAL_MACHINE through the Reg* calls. Key paths are
// written as the callers name them ("\SYSTEM\CurrentControlSet\...").
#include <windows.h>

#include <cstring>

#include "platform/registry.h"
#include "platform/win32_util.h"

namespace ls::platform {
namespace {

// Reg* subkey paths are relative to the HKEY_LOCAL_MACHINE handle, so the callers' leading
// backslashes are dropped: "\SYSTEM\X" becomes "SYSTEM\X".
std::wstring KeyPath(std::string_view key) {
  while (!key.empty() && key.front() == '\\') key.remove_prefix(1);
  return win32::Wide(key);
}

// Owns one open HKEY: out() is filled by the Reg*Open/Create calls and the key is closed on
// destruction. Copies are refused so a handle is never closed twice.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

}  // namespace

std::string RegistryFilePath() { return "HKEY_LOCAL_MACHINE"; }

bool RegistryKeyExists(std::string_view key) {
  Key k;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), 0, KEY_READ, k.out()) ==
         ERROR_SUCCESS;
}

// RegCreateKeyExW opens an existing key too, so an existing key also gives true.
bool RegistryCreateKey(std::string_view key) {
  Key k;
  return RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), 0, nullptr,
                         REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, k.out(),
                         nullptr) == ERROR_SUCCESS;
}

// With createKey false, RegOpenKeyExW fails on a missing key. Values are set in order, and the
// first failure returns false with earlier values already written.
bool RegistryWriteValues(std::string_view key, const RegistryValues& values, bool createKey) {
  Key k;
  const std::wstring path = KeyPath(key);
  const LSTATUS opened =
      createKey ? RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, k.out(), nullptr)
                : RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, k.out());
  if (opened != ERROR_SUCCESS) return false;
  for (const auto& [name, value] : values) {
    const std::wstring wname = win32::Wide(name);
    LSTATUS r;
    if (value.type == RegistryValue::Type::Dword) {
      const DWORD n = value.number;
      r = RegSetValueExW(k.get(), wname.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n),
                         sizeof n);
    } else {
      const std::wstring text = win32::Wide(value.text);
      // REG_SZ's size counts the terminating null: "ab" gives (2+1)*2 = 6 bytes.
      r = RegSetValueExW(k.get(), wname.c_str(), 0, REG_SZ,
                         reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    if (r != ERROR_SUCCESS) return false;
  }
  return true;
}

std::optional<RegistryValue> RegistryReadValue(std::string_view key, std::string_view name) {
  Key k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), 0, KEY_QUERY_VALUE, k.out()) !=
      ERROR_SUCCESS)
    return std::nullopt;
  const std::wstring wname = win32::Wide(name);
  DWORD type = 0, size = 0;
  // The first query only learns the size. If the value grows before the second query, that query
  // fails and nullopt is returned.
  if (RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  // Two extra wchar_t of zeros leave a string stored without a terminator still followed by nulls.
  std::wstring buffer(size / sizeof(wchar_t) + 2, L'\0');
  if (RegQueryValueExW(k.get(), wname.c_str(), nullptr, &type,
                       reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
    return std::nullopt;
  // A DWORD counts only at exactly four bytes.
  if (type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD n = 0;
    std::memcpy(&n, buffer.data(), sizeof n);
    return RegistryValue::Dword(n);
  }
  // REG_EXPAND_SZ comes back unexpanded. Any other type, such as REG_MULTI_SZ, gives nullopt.
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    std::wstring text(buffer.data(), size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return RegistryValue::String(win32::Utf8(text));
  }
  return std::nullopt;
}

bool RegistryDeleteKey(std::string_view key) {
  const std::wstring path = KeyPath(key);
  // RegDeleteTreeW clears the key's subkeys and values, and its result is ignored. If
  // RegDeleteKeyW then fails, the call still succeeds when the key no longer exists.
  if (!RegistryKeyExists(key)) return false;
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  return RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str()) == ERROR_SUCCESS ||
         !RegistryKeyExists(key);
}

}  // namespace ls::platform
