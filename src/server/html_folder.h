#pragma once
// The executable's folder and its HTML folder, with the files read from
// them. The folders are set at start-up, before any request, and fixed from
// then on; the file cache and the resolved folders have locks of their own.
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

  // The two folders with their links resolved, as first found (resolving
  // them costs a system call per path component). Should a folder later be
  // moved or replaced by a link, files resolve outside the remembered path
  // and are refused, never served from elsewhere. Empty while missing.
  std::string RealHtmlDir();
  std::string RealExeDir();

 private:
  std::mutex realDirsLock_;
  std::string realHtmlDir_, realExeDir_;
};

}  // namespace ls::server
