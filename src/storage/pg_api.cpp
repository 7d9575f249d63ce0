/*
 * Loads the PostgreSQL client library at run time and resolves each function listed in
 * LS_PQ_FUNCTIONS into one PqApi table. Pq loads it once, on its first call; a failure is kept as
 * text and thrown on that call and on every later one.
 */
#include "storage/pg_api.h"

#include <mutex>
#include <string>

#include "platform/platform.h"
#include "base/error.h"

namespace ls::storage::detail {
namespace {

struct Loaded {
  PqApi api;
  std::string failure;
};

Loaded Load() {
  Loaded l;
  std::string failure;
  void* library = platform::LoadSharedLibrary(platform::PostgresClientLibraryName(), failure);
  if (!library) {
    l.failure = failure;
    return l;
  }
  // Kept loaded for the life of the process.
#define LS_PQ_LOAD(name)                                                        \
  if (l.failure.empty()) {                                                      \
    void* address = platform::SharedLibrarySymbol(library, #name, failure);     \
    if (!address) l.failure = failure;                                          \
    l.api.name = reinterpret_cast<decltype(l.api.name)>(address);               \
  }
  // Only the first failed lookup's message is kept, because each later lookup is skipped once a
  // failure is recorded.
  LS_PQ_FUNCTIONS(LS_PQ_LOAD)
#undef LS_PQ_LOAD
  return l;
}

}  // namespace

const PqApi& Pq() {
  // A static local is initialized once, even across threads, so a failed load is never retried.
  static const Loaded loaded = Load();
  if (!loaded.failure.empty()) {
    throw Error(std::string("The PostgreSQL client library ") +
                platform::PostgresClientLibraryName() + " could not be loaded: " +
                loaded.failure + " (" + platform::PostgresClientLibraryHint() + ")");
  }
  return loaded.api;
}

}  // namespace ls::storage::detail
