/*
 * Runs the process's one-time start-up: records the start time for metrics, binds the ODBC driver,
 * fixes the computer name, calls LocalUserName and ServiceName, loads the reserved-word list and
 * creates the repository folder. Words() holds the shared list. LoadReservedWords fills it once
 * from RunStartup, and ReservedWords reads it, so the list is empty before RunStartup has run.
 * LocalComputerName keeps its first answer, so the call made during start-up fixes the value for
 * the rest of the process.
 */
#include "support/startup.h"

#include <chrono>
#include <string>

#include "base/metrics.h"
#include "platform/platform.h"
#include "support/globals.h"
#include "support/odbc.h"

namespace ls {
namespace {

// A function-local static is built on first use, so no other file's static initialisation can see
// it unbuilt; only LoadReservedWords writes it.
std::vector<std::string>& Words() {
  static std::vector<std::string> words;
  return words;
}

std::string ReservedWordsPath() {
  std::string path = platform::ExecutableDir() + "/sql_reserved_words.txt";
  if (!path.empty() && path.back() == '"') path.pop_back();
  if (!path.empty() && path.front() == '"') path.erase(0, 1);
  // The folder marker the path may carry, as everywhere else in the system.
  constexpr std::string_view kMarker = "<CommonDocumentsDir>";
  const std::string docs = platform::SpecialFolderPath(platform::kCommonDocuments);
  // The next search starts after the inserted folder text, so a folder path that itself contains
  // the marker is not replaced again and the loop ends.
  for (size_t at = path.find(kMarker); at != std::string::npos;
       at = path.find(kMarker, at + docs.size()))
    path.replace(at, kMarker.size(), docs);
  return path;
}

void LoadReservedWords() {
  const std::string path = ReservedWordsPath();
  // A missing path, or a directory under that name, leaves the list empty without any error.
  if (!platform::IsRegularFile(path)) return;
  std::string text, failure;
  // There but unreadable: the list stays empty.
  if (!platform::ReadFileBytes(path, text, failure)) return;
  // Assignment replaces the list, so a second call would start over rather than append.
  Words() = SplitLines(text);
}

}  // namespace

// Example: "a\r\nb\n\nc" gives "a", "b", "", "c"; a CR LF pair is one break, while "\n\r" counts
// as two and yields an empty line.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // A trailing break leaves start equal to the size, so nothing is added; empty text gives no
  // lines at all.
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// The lambda runs once, on the first call, under C++'s thread-safe static initialisation; later
// changes of the host name are not seen.
const std::string& LocalComputerName() {
  static const std::string name = [] {
    std::string n = platform::ComputerName();
    return n.empty() ? std::string("Unknown") : n;
  }();
  return name;
}

const std::vector<std::string>& ReservedWords() { return Words(); }

void CreateRepositoryFolder() {
  const std::string base = platform::SpecialFolderPath(platform::kCommonAppData);
  platform::CreateDirectories(base + "/Corvane/Repository");
}

// The timestamp comes first so that it covers the whole start-up; if DiscoverDriver throws, none
// of the steps after it run.
void RunStartup() {
  // The process's start for /metrics, taken before anything else.
  metrics::SetProcessStartTime(
      std::chrono::duration<double>(platform::WallClockNow().time_since_epoch()).count());
  odbc::DiscoverDriver();
  LocalComputerName();
  LocalUserName();
  LoadReservedWords();
  ServiceName();
  CreateRepositoryFolder();
}

}  // namespace ls
