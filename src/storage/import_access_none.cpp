// The Access import in the Windows build, which does not import yet:
// the file is still recognised, so that lsctl migrate says where the import
// runs instead of taking LS.mdb for a SQLite file.
#include <cstring>
#include <string>

#include "base/error.h"
#include "base/text.h"
#include "platform/platform.h"
#include "storage/import_access.h"

namespace ls::storage {

bool LooksLikeAccessDatabase(const std::string& path) {
  // Only the first page matters, but the platform reads files whole: a
  // large file (a SQLite database to copy) is not read just to look; one
  // named .mdb or .accdb is taken for what its name says.
  const std::string lower = AsciiLower(path);
  for (const char* suffix : {".mdb", ".accdb"}) {
    const size_t n = std::strlen(suffix);
    if (lower.size() >= n && lower.compare(lower.size() - n, n, suffix) == 0) return true;
  }
  constexpr std::uint64_t kMaxAccessFile = std::uint64_t{256} << 20;
  platform::CheckedFile file;
  std::string failure;
  const bool read = platform::ReadCheckedFile(
      path,
      [](const std::string&, const platform::FileStamp& stamp) {
        return stamp.regular && stamp.size >= 20 && stamp.size <= kMaxAccessFile;
      },
      file, failure);
  if (!read || !file.accepted) return false;
  const std::string& b = file.bytes;
  return b[0] == 0 && b[1] == 1 &&
         (b.compare(4, 16, std::string("Standard Jet DB\0", 16)) == 0 ||
          b.compare(4, 16, std::string("Standard ACE DB\0", 16)) == 0);
}

AccessImportResult ImportAccessDatabase(const std::string& accessPath, const Location&,
                                        const std::function<void(const AccessImportProgress&)>&) {
  throw Error("'" + accessPath +
              "' is an Access database (the old Windows server's LS.mdb); its import runs on "
              "Linux only: import it there into a SQLite file (lsctl migrate --from LS.mdb --to "
              "LS.db) and copy LS.db into this server's common documents folder, "
              "Kestrix/LicensingServer/");
}

}  // namespace ls::storage
