#pragma once
// The local machine's registry, kept as an INI file ROOT/etc/lsserver/registry.ini:
// one section per key path, written as the callers name it
// ("\SYSTEM\CurrentControlSet\Services\LSSERVER32"), values typed "sz:" or
// "dword:". Key and value names compare without regard to ASCII letter case.
// Every change rewrites the file whole under a lock, so concurrent writers
// (an install beside a starting service) never lose each other's values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ls::platform {

struct RegistryValue {
  enum class Type { String, Dword };
  Type type = Type::String;
  std::string text;     // Type::String
  uint32_t number = 0;  // Type::Dword

  static RegistryValue String(std::string s) { return {Type::String, std::move(s), 0}; }
  static RegistryValue Dword(uint32_t n) { return {Type::Dword, {}, n}; }
  bool operator==(const RegistryValue&) const = default;
};

using RegistryValues = std::vector<std::pair<std::string, RegistryValue>>;

// Path of the file that holds the registry.
std::string RegistryFilePath();

// True when the key exists.
bool RegistryKeyExists(std::string_view key);
// Creates the key (an empty section) unless it exists; false when the file
// cannot be written or the key path cannot be stored (line breaks, "]").
bool RegistryCreateKey(std::string_view key);
// Writes the values into the key, replacing values of the same name. With
// createKey false a missing key is not created and the call gives false.
bool RegistryWriteValues(std::string_view key, const RegistryValues& values, bool createKey);
std::optional<RegistryValue> RegistryReadValue(std::string_view key, std::string_view name);
// Deletes the key and its values; false when it did not exist or the file
// cannot be written.
bool RegistryDeleteKey(std::string_view key);

}  // namespace ls::platform
