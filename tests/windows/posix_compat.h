#pragma once
// Forced into the unit tests that run under Wine: the few POSIX calls the
// tests' fixtures make, over the C runtime's own.
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#include <process.h>
#include <stdlib.h>
#include <string.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
// The trailing XXXXXX become the process id and a counter (_mktemp_s has only
// 26 names per pattern).
inline char* mkdtemp(char* pattern) {
  static unsigned counter = 0;
  const size_t n = strlen(pattern);
  if (n < 6) return nullptr;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const unsigned value = (static_cast<unsigned>(_getpid()) * 7919u + counter++) % 2176782336u;
    unsigned v = value;
    for (size_t i = n - 6; i < n; ++i, v /= 36)
      pattern[i] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    if (_mkdir(pattern) == 0) return pattern;
  }
  return nullptr;
}
#endif
