#include "server/html_folder.h"

#include "platform/platform.h"

namespace ls::server {

namespace {
std::string Remembered(std::mutex& lock, std::string& kept, const std::string& folder) {
  const std::lock_guard<std::mutex> guard(lock);
  if (kept.empty()) kept = platform::RealPath(folder);
  return kept;
}
}  // namespace

std::string HtmlFolder::RealHtmlDir() { return Remembered(realDirsLock_, realHtmlDir_, FHTMLDir); }
std::string HtmlFolder::RealExeDir() { return Remembered(realDirsLock_, realExeDir_, FExeDir); }

}  // namespace ls::server
