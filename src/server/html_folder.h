#pragma once
// The executable's folder and its HTML folder, with the files read from
// them. The folders are set at start-up, before any request, and fixed from
// then on; the file cache and the held folders have locks of their own.
#include <memory>
#include <mutex>
#include <string>

#include "server/file_cache.h"

namespace ls::server {

class HtmlFolder {
 public:
  // The executable's folder; its "HTML" folder holds the pages.
  void SetExeDir(std::string exeDir) {
    FExeDir = std::move(exeDir);
    FHTMLDir = FExeDir + "/HTML";
  }

  std::string FHTMLDir;
  std::string FExeDir;  // the executable's folder: ".zip" documents come from here
  // The HTML folder's files and the templates as last read.
  FileCache Files;

  // The two folders held open as first found (links resolved once), for
  // files opened beneath them in one step (platform::ReadFileBeneath).
  // Should a folder later be moved or replaced by a link, files open in
  // the folder first found or not at all, never elsewhere. Null while the
  // folder is missing (tried again at the next request).
  std::shared_ptr<const platform::HeldFolder> HeldHtmlDir();
  std::shared_ptr<const platform::HeldFolder> HeldExeDir();

 private:
  std::mutex heldLock_;
  std::shared_ptr<const platform::HeldFolder> heldHtmlDir_, heldExeDir_;
};

}  // namespace ls::server
