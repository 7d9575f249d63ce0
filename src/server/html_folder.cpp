/*
 * Opens each folder once, on first demand, and keeps the HeldFolder under one lock shared by both
 * folders, so every later call returns that same handle. A folder that fails to open is not
 * stored, so the next call tries it again.
 */
#include "server/html_folder.h"

namespace ls::server {

namespace {
std::shared_ptr<const platform::HeldFolder> Held(std::mutex& lock,
                                                 std::shared_ptr<const platform::HeldFolder>& kept,
                                                 const std::string& folder) {
  const std::lock_guard<std::mutex> guard(lock);
  if (!kept) {
    auto opened = std::make_shared<const platform::HeldFolder>(folder);
    // Only an open folder is kept; the null result for a missing folder is never cached.
    if (opened->IsOpen()) kept = std::move(opened);
  }
  return kept;
}
}  // namespace

std::shared_ptr<const platform::HeldFolder> HtmlFolder::HeldHtmlDir() {
  return Held(heldLock_, heldHtmlDir_, FHTMLDir);
}
std::shared_ptr<const platform::HeldFolder> HtmlFolder::HeldExeDir() {
  return Held(heldLock_, heldExeDir_, FExeDir);
}

}  // namespace ls::server
