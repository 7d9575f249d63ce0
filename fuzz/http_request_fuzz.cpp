// libFuzzer target: raw bytes as one connection's requests, through the
// request parser, the parameter and cookie decoding, the router with its
// gate and static files, and the reply building. The module has an HTML
// folder of its own, a signed-in user and no database.
//
// Oracles besides the sanitizers: every reply is an HTTP/1.x status line,
// and no byte of a file outside the HTML folder (or of a non-".zip" file in
// the executable's folder) ever appears in a reply. An exception out of the
// parser or the reply building (Beast's std::length_error for a field of
// 64 KiB) ends the run as a crash.
//
// Inputs stay short (-max_len), but header fields of 64 KiB and thousands
// of fields must be reached: the mark "\xff\xff" followed by a count (two
// bytes, big-endian), a length k (one byte) and k bytes stands for those k
// bytes repeated count times, the whole input at most 256 KiB.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "server/http/http_server.h"
#include "server/router.h"
#include "server/tlsdm.h"
#include "service/routes.h"

namespace {
namespace fs = std::filesystem;

// Request text reaches a reply only escaped ("<" in a body) or encoded (a
// blank in a cookie), so these bytes can only come from the file itself.
constexpr std::string_view kSecret = "<OUTSIDE SECRET 7f3a>";
ls::server::TLSDM* module = nullptr;

void Write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void SignIn() {
  module->SignIn.MC_User = "admin";
  module->SignIn.MC_Token = "tok";
}

// The input with its repeat marks expanded (see above).
std::string Expanded(std::string_view in) {
  constexpr size_t kMax = 256 * 1024;
  std::string out;
  size_t i = 0;
  while (i < in.size() && out.size() < kMax) {
    if (in.compare(i, 2, "\xff\xff") == 0 && i + 5 <= in.size()) {
      const size_t count = static_cast<unsigned char>(in[i + 2]) * 256u +
                           static_cast<unsigned char>(in[i + 3]);
      const size_t k = static_cast<unsigned char>(in[i + 4]);
      const std::string_view unit = in.substr(i + 5, k);
      for (size_t n = 0; n < count && !unit.empty() && out.size() < kMax; ++n) out += unit;
      i += 5 + unit.size();
      continue;
    }
    out += in[i++];
  }
  if (out.size() > kMax) out.resize(kMax);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/lshttpfuzzXXXXXX";
  const fs::path root = mkdtemp(tmpl);
  const fs::path exe = root / "bin";
  Write(exe / "HTML" / "index.html", "<p>#USERNAME#</p>");
  Write(exe / "HTML" / "login.html", "<form>login</form>");
  Write(exe / "HTML" / "images" / "logo.png", "PNG");
  Write(exe / "HTML" / "styles" / "site.css", "p{}");
  Write(exe / "HTML" / "app.js", "var a;");
  Write(exe / "HTML" / "setup.ZIP", "HTMLZIP");
  Write(exe / "setup.zip", "EXEZIP");
  Write(exe / "Settings" / "port.ini", kSecret);
  Write(exe / "secret.txt", kSecret);
  Write(root / "outside.zip", kSecret);
  fs::create_symlink("../Settings/port.ini", exe / "HTML" / "link.txt");
  fs::create_symlink(exe / "secret.txt", exe / "secret.zip");
  static fs::path cleanup;
  cleanup = root;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(cleanup, ec);
  });
  setenv("LS_COMMON_DOCUMENTS", (root / "documents").c_str(), 1);
  setenv("LS_SYSTEM_ROOT", root.c_str(), 1);
  module = new ls::server::TLSDM(ls::server::TLSDM::Offline{}, exe.string(),
                                  ls::service::MakeRoutes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SignIn();  // sign-out may have emptied it
  const ls::server::RequestHandler handler = [](const ls::server::HttpRequest& request,
                                                ls::server::HttpResponse& response) {
    ls::server::IdHTTPServerCommandGet(*module, request, response);
  };
  const std::string in = Expanded(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string out = ls::server::ExchangeRaw(handler, in);
  if (!out.empty() && out.rfind("HTTP/1.", 0) != 0) {
    std::fprintf(stderr, "reply without a status line\n");
    std::abort();
  }
  if (out.find(kSecret) != std::string::npos) {
    std::fprintf(stderr, "a file outside the served folders reached a reply\n");
    std::abort();
  }
  return 0;
}
