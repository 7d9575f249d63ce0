// The router over a real HTML folder in a temporary executable folder, with
// a module that has no listener; the database is missing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "licensing/get_license.h"
#include "server/router.h"
#include "server/tlsdm.h"
#include "service/routes.h"

namespace ls::server {
namespace {
namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class RouterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/lsrouterXXXXXX";
    root_ = new fs::path(mkdtemp(tmpl));
    const fs::path exe = *root_ / "bin";
    const fs::path html = exe / "HTML";
    WriteFile(html / "index.html", "<p>Hello #USERNAME#, #USERNAME#</p>");
    WriteFile(html / "login.html", "<form>login</form>");
    WriteFile(html / "images" / "logo.png", "PNGLOGO");
    WriteFile(html / "images" / "other.png", "PNGOTHER");
    WriteFile(html / "bootstrap" / "css" / "bootstrap.min.css", "body{}");
    WriteFile(html / "styles" / "site.css", "p{content:\"\xE2\x82\xAC\"}");
    WriteFile(html / "scripts" / "app.js", "var x=1;");
    WriteFile(html / "setup.ZIP", "HTMLZIP");
    WriteFile(html / "notes.txt", "notes");
    fs::create_directories(html / "folder");
    WriteFile(exe / "setup.zip", "EXEZIP");
    WriteFile(exe / "downloads" / "tool.zip", "TOOLZIP");
    WriteFile(exe / "Settings" / "port.ini", "8080");
    WriteFile(exe / "secret.txt", "secret");
    fs::create_symlink("../Settings/port.ini", html / "escape.txt");
    fs::create_symlink(exe / "secret.txt", exe / "secret.zip");
    fs::create_symlink("/etc/hostname", exe / "host.zip");
    fs::create_symlink("notes.txt", html / "inside.txt");
    setenv("LS_COMMON_DOCUMENTS", (*root_ / "documents").c_str(), 1);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*root_);
    delete root_;
  }

  void SetUp() override {
    module_ = std::make_unique<TLSDM>(TLSDM::Offline{}, (*root_ / "bin").string(), service::MakeRoutes);
  }
  void TearDown() override {
    module_.reset();
    fs::remove_all(*root_ / "documents");
  }

  // A sign-in as the module remembers it, of a user that the database holds
  // enabled (the gate checks that the account is still there).
  void Remember(const std::string& user, const std::string& token) {
    if (!user.empty()) {
      const std::string path = storage::DefaultDatabasePath();
      if (!fs::exists(path)) {
        fs::create_directories(fs::path(path).parent_path());
        storage::Connection c;
        c.Create(path);
        c.Execute("insert into USERS (USER_ID, USER_NAME, USER_DISABLED) values (1, ?, 0)", {user});
      }
    }
    module_->SignIn.MC_User = user;
    module_->SignIn.MC_Token = token;
    module_->SignIn.MC_LastUse = Clock::now();
  }

  HttpResponse Get(const std::string& document, std::map<std::string, std::string> cookies = {},
                   std::vector<std::pair<std::string, std::string>> params = {}) {
    HttpRequest request;
    request.method = "GET";
    request.document = document;
    request.params = std::move(params);
    for (auto& [k, v] : cookies) request.cookies.emplace_back(k, v);
    HttpResponse response;
    IdHTTPServerCommandGet(*module_, request, response);
    return response;
  }
  HttpResponse SignedIn(const std::string& document) {
    Remember("admin", "token-1234");
    return Get(document, {{"LoginName", "admin"}, {"SessionToken", "token-1234"}});
  }
  std::string Html(const std::string& rel) const { return fs::canonical(*root_ / "bin" / "HTML" / rel).string(); }
  std::string Exe(const std::string& rel) const { return fs::canonical(*root_ / "bin" / rel).string(); }

  static fs::path* root_;
  std::unique_ptr<TLSDM> module_;
};
fs::path* RouterTest::root_ = nullptr;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes a reply carries: a streamed file's, kept bytes or the text.
std::string Served(const HttpResponse& r) {
  if (!r.contentFile.empty()) return ReadAll(r.contentFile);
  if (r.sharedContent) return *r.sharedContent;
  return r.contentText;
}

void ExpectRedirectToLogin(const HttpResponse& r) {
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/login.html");
  EXPECT_FALSE(r.hasContent);
  EXPECT_TRUE(r.cacheControl.empty());
}

void ExpectNotFound(const HttpResponse& r, const std::string& escapedDocument) {
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.contentText, "The requested URL " + escapedDocument + " was not found on this server.");
  EXPECT_TRUE(r.contentType.empty());
  EXPECT_TRUE(r.contentFile.empty());
  EXPECT_TRUE(r.closeConnection);
}

TEST_F(RouterTest, WithoutCookiesOnlyLoginAndPublicFilesAreServed) {
  for (const char* doc : {"/", "/index.html", "/Login.html", "/images/other.png", "/missing.html",
                          "/logout.html", "/licenses.html", "/setup.zip", "/../Settings/port.ini"}) {
    SCOPED_TRACE(doc);
    ExpectRedirectToLogin(Get(doc));
  }
  auto login = Get("/login.html");
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(Served(login), "<form>login</form>");
  EXPECT_EQ(login.cacheControl, "no-cache");
  EXPECT_TRUE(login.cookies.empty());

  auto logo = Get("/images/logo.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(Served(logo), "PNGLOGO");
  EXPECT_TRUE(logo.contentType.empty());

  auto css = Get("/bootstrap/css/bootstrap.min.css");
  EXPECT_EQ(css.contentType, "text/css");
  EXPECT_EQ(css.charset, "UTF-8");
  EXPECT_EQ(Served(css), "body{}");
}

TEST_F(RouterTest, LoginWithAnEmptyFieldServesThePage) {
  for (auto params : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"username", "admin"}}, {{"username", "admin"}, {"password", ""}}, {{"password", "x"}}}) {
    auto r = Get("/login.html", {}, params);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Served(r), "<form>login</form>");
  }
}

TEST_F(RouterTest, GetLicenseHasNoGateAndNoCacheHeader) {
  auto r = Get("/getlicense.html");
  EXPECT_NE(r.status, 302);
  EXPECT_TRUE(r.cacheControl.empty());
}

struct GateCase {
  const char* name;
  std::string mcUser, mcToken;
  std::map<std::string, std::string> cookies;
  bool admitted;
};

class GateTest : public RouterTest, public testing::WithParamInterface<GateCase> {};

TEST_P(GateTest, ComparesBothCookiesWithTheRememberedSignIn) {
  const auto& c = GetParam();
  Remember(c.mcUser, c.mcToken);
  auto r = Get("/images/other.png", c.cookies);
  if (!c.admitted) return ExpectRedirectToLogin(r);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Served(r), "PNGOTHER");
  EXPECT_EQ(r.cacheControl, "no-cache");
  // The sign-in cookie is issued again with every admitted reply.
  ASSERT_FALSE(r.cookies.empty());
  EXPECT_EQ(r.cookies[0].name, "LoginName");
  EXPECT_EQ(r.cookies[0].value, c.mcUser);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GateTest,
    testing::Values(
        GateCase{"Admitted", "admin", "tok", {{"LoginName", "admin"}, {"SessionToken", "tok"}}, true},
        GateCase{"CookieNamesWithoutCase", "admin", "tok", {{"loginname", "admin"}, {"SESSIONTOKEN", "tok"}}, true},
        GateCase{"NoSessionToken", "admin", "tok", {{"LoginName", "admin"}}, false},
        GateCase{"WrongToken", "admin", "tok", {{"LoginName", "admin"}, {"SessionToken", "tok2"}}, false},
        GateCase{"SameLengthToken", "admin", "tok", {{"LoginName", "admin"}, {"SessionToken", "toK"}}, false},
        GateCase{"UserNameOtherCase", "admin", "tok", {{"LoginName", "Admin"}, {"SessionToken", "tok"}}, false},
        GateCase{"NobodySignedIn", "", "", {{"LoginName", ""}, {"SessionToken", ""}}, false},
        GateCase{"NoTokenRemembered", "admin", "", {{"LoginName", "admin"}, {"SessionToken", ""}}, false},
        GateCase{"NoLoginName", "admin", "tok", {{"SessionToken", "tok"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterTest, StartPageFillsTheUserName) {
  Remember("<adm>", "t");
  for (const char* doc : {"/", "/index.html"}) {
    auto r = Get(doc, {{"LoginName", "<adm>"}, {"SessionToken", "t"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "text/html");
    EXPECT_EQ(Served(r), "<p>Hello &lt;adm&gt;, &lt;adm&gt;</p>");
    EXPECT_EQ(r.cacheControl, "no-cache");
  }
}

TEST_F(RouterTest, SignOutForgetsTheSignIn) {
  auto r = SignedIn("/logout.html");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location, "/login.html");
  EXPECT_TRUE(module_->SignIn.MC_User.empty());
  EXPECT_TRUE(module_->SignIn.MC_Token.empty());
  ASSERT_FALSE(r.cookies.empty());
  EXPECT_EQ(r.cookies.back().name, "LoginName");
  EXPECT_EQ(r.cookies.back().value, "");
  ExpectRedirectToLogin(Get("/index.html", {{"LoginName", "admin"}, {"SessionToken", "token-1234"}}));
}

struct FileCase {
  const char* name;
  std::string document;
  std::string file;  // relative to bin/, empty: the not-found reply
};

class StaticFileTest : public RouterTest, public testing::WithParamInterface<FileCase> {};

TEST_P(StaticFileTest, ServesOnlyFilesInsideTheirFolder) {
  const auto& c = GetParam();
  auto r = SignedIn(c.document);
  EXPECT_EQ(r.cacheControl, "no-cache");
  if (c.file.empty()) {
    std::string escaped;
    for (char ch : c.document)
      escaped += ch == '<' ? std::string("&lt;") : ch == '>' ? std::string("&gt;") : std::string(1, ch);
    return ExpectNotFound(r, escaped);
  }
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Served(r), ReadAll(Exe(c.file)));
  EXPECT_TRUE(r.contentType.empty());
  // Installers are streamed from their folder as found there.
  if (c.document.ends_with(".zip")) {
    EXPECT_EQ(r.contentFile, Exe(c.file));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StaticFileTest,
    testing::Values(
        FileCase{"ZipFromTheExecutableFolder", "/setup.zip", "setup.zip"},
        FileCase{"ZipInASubfolder", "/downloads/tool.zip", "downloads/tool.zip"},
        FileCase{"OtherCaseZipFromHtml", "/setup.ZIP", "HTML/setup.ZIP"},
        FileCase{"PlainFile", "/notes.txt", "HTML/notes.txt"},
        FileCase{"SymlinkInside", "/inside.txt", "HTML/notes.txt"},
        FileCase{"Missing", "/missing.html", ""},
        FileCase{"Escaped", "/<b>.html", ""},
        FileCase{"DotDot", "/../Settings/port.ini", ""},
        FileCase{"DotDotInside", "/images/../notes.txt", ""},
        FileCase{"Backslashes", "/..\\Settings\\port.ini", ""},
        FileCase{"MixedSeparators", "/images\\..\\..\\secret.txt", ""},
        FileCase{"DotDotZip", "/../bin/setup.zip", ""},
        FileCase{"TrailingDotDot", "/images/..", ""},
        FileCase{"NulByte", std::string("/notes.txt\0.png", 15), ""},
        FileCase{"SymlinkOut", "/escape.txt", ""},
        FileCase{"ZipSymlinkToOtherFile", "/secret.zip", ""},
        FileCase{"ZipSymlinkOut", "/host.zip", ""},
        FileCase{"Folder", "/folder", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterTest, StyleSheetsAndScriptsAreUtf8Text) {
  auto css = SignedIn("/styles/site.css");
  EXPECT_EQ(css.contentType, "text/css");
  EXPECT_EQ(css.charset, "UTF-8");
  EXPECT_EQ(Served(css), "p{content:\"\xE2\x82\xAC\"}");
  EXPECT_TRUE(css.contentFile.empty());
  auto js = SignedIn("/scripts/app.js");
  EXPECT_EQ(js.contentType, "text/javascript");
  EXPECT_EQ(js.charset, "UTF-8");
  EXPECT_EQ(Served(js), "var x=1;");
}

// A file as if written some time ago: only a file whose times have
// settled is kept in memory.
void WriteSettledFile(const fs::path& path, const std::string& bytes, int secondsAgo = 10) {
  WriteFile(path, bytes);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
}

TEST_F(RouterTest, KeptFilesAreServedOnlyWhileUnchanged) {
  // Each step changes the file behind one document; the next reply must
  // show it, however often the document was served before.
  const fs::path html = *root_ / "bin" / "HTML";
  const fs::path file = html / "kept.txt";
  WriteSettledFile(file, "first");
  auto served = [&] { return SignedIn("/kept.txt"); };
  EXPECT_EQ(Served(served()), "first");
  EXPECT_EQ(Served(served()), "first");
  // Same size, other bytes, an older time than before: a new stamp all the same.
  WriteSettledFile(file, "other", 20);
  EXPECT_EQ(Served(served()), "other");
  // Changed just now, twice within one tick of the file system's clock.
  WriteFile(file, "third");
  EXPECT_EQ(Served(served()), "third");
  WriteFile(file, "THIRD");
  EXPECT_EQ(Served(served()), "THIRD");
  // Replaced by a link out of the folder: refused, although the name was kept.
  WriteSettledFile(file, "fifth");
  EXPECT_EQ(Served(served()), "fifth");
  fs::remove(file);
  fs::create_symlink(*root_ / "bin" / "secret.txt", file);
  ExpectNotFound(served(), "/kept.txt");
  fs::remove(file);
  ExpectNotFound(served(), "/kept.txt");
  // A kept style sheet is still UTF-8 text.
  WriteSettledFile(html / "styles" / "kept.css", "a{}");
  for (int i = 0; i < 2; ++i) {
    auto css = SignedIn("/styles/kept.css");
    EXPECT_EQ(css.charset, "UTF-8");
    EXPECT_EQ(Served(css), "a{}");
  }
  fs::remove(html / "styles" / "kept.css");
}

TEST_F(RouterTest, StartPageSentAgainOnlyForTheSameTemplateAndUser) {
  const fs::path index = *root_ / "bin" / "HTML" / "index.html";
  fs::rename(index, index.string() + ".away");
  WriteSettledFile(index, "<p>#USERNAME#</p>");
  EXPECT_EQ(Served(SignedIn("/index.html")), "<p>admin</p>");
  EXPECT_EQ(Served(SignedIn("/index.html")), "<p>admin</p>");
  {
    storage::Connection c;  // another program adds a second account
    c.Open(storage::DefaultDatabasePath());
    c.Execute("insert into USERS (USER_ID, USER_NAME, USER_DISABLED) values (2, 'other', 0)");
  }
  Remember("other", "t2");
  EXPECT_EQ(Served(Get("/index.html", {{"LoginName", "other"}, {"SessionToken", "t2"}})),
            "<p>other</p>");
  WriteSettledFile(index, "<b>#USERNAME#</b>", 5);
  EXPECT_EQ(Served(SignedIn("/index.html")), "<b>admin</b>");
  fs::remove(index);
  fs::rename(index.string() + ".away", index);
}

TEST_F(RouterTest, AFailingHandlerGivesTheErrorReplyWithHeadersKept) {
  // A page that needs the database, which is missing.
  auto r = SignedIn("/licenses.html");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.contentText.empty());
  EXPECT_EQ(r.cacheControl, "no-cache");
  EXPECT_FALSE(r.cookies.empty());
}

TEST_F(RouterTest, MissingStartPageGivesCannotOpen) {
  const fs::path index = *root_ / "bin" / "HTML" / "index.html";
  fs::rename(index, index.string() + ".away");
  auto r = SignedIn("/index.html");
  fs::rename(index.string() + ".away", index);
  EXPECT_EQ(r.status, 500);
  // Written for an HTML page: the quotes as references.
  EXPECT_EQ(r.contentText.rfind("Cannot open file &quot;" + index.string() + "&quot;. ", 0), 0u)
      << r.contentText;
}

TEST_F(RouterTest, OnlyWhatTheLockGuardsWaitsForIt) {
  // The gate and the database pages wait for RequestLock; static files and
  // the start page touch nothing it guards and are served while it is held.
  struct Case {
    const char* document;
    bool signedIn;
    bool waits;
  };
  const Case cases[] = {
      {"/login.html", false, false},     // the sign-in page as a file
      {"/images/logo.png", false, false}, // a public file
      {"/licenses.html", true, true},     // the gate, then the database
      {"/logout.html", true, true},       // changes the remembered sign-in
  };
  for (const Case& c : cases) {
    module_->SignIn.MC_User = "admin";
    module_->SignIn.MC_Token = "token-1234";
    std::atomic<bool> done{false};
    std::unique_lock<std::mutex> held(module_->RequestLock);
    std::thread t([&] {
      if (c.signedIn) {
        Get(c.document, {{"LoginName", "admin"}, {"SessionToken", "token-1234"}});
      } else {
        Get(c.document);
      }
      done = true;
    });
    if (c.waits) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_FALSE(done) << c.document;
    } else {
      for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_TRUE(done) << c.document;
    }
    held.unlock();
    t.join();
    EXPECT_TRUE(done) << c.document;
  }
}

TEST_F(RouterTest, StartPageFiguresWaitForTheLock) {
  // The figures read the database, which a licence group may be writing
  // under RequestLock; the template is read without the lock. The template
  // is a pipe here, so the test knows when the gate is passed and the
  // template being read, and takes the lock just then.
  const fs::path index = *root_ / "bin" / "HTML" / "index.html";
  fs::rename(index, index.string() + ".away");
  ASSERT_EQ(mkfifo(index.c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread t([&] {
    SignedIn("/index.html");
    done = true;
  });
  {
    std::ofstream pipe(index);  // opens once the page reads the template
    std::unique_lock<std::mutex> held(module_->RequestLock);
    pipe << "<p>#COUNT_COMPUTERS# computers</p>";
    pipe.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done) << "the figures were read without RequestLock";
  }
  t.join();
  EXPECT_TRUE(done);
  fs::remove(index);
  fs::rename(index.string() + ".away", index);
}

TEST_F(RouterTest, StartPageFiguresFollowEveryWriteAtOnce) {
  // The figures are kept between requests while nothing changed; a write of
  // this process or of another program shows on the very next page.
  const fs::path index = *root_ / "bin" / "HTML" / "index.html";
  fs::rename(index, index.string() + ".away");
  WriteFile(index, "#COUNT_COMPUTERS#/#COUNT_TODAY#");
  auto page = [&] { return Served(SignedIn("/index.html")); };  // makes the database
  const std::string path = storage::DefaultDatabasePath();
  EXPECT_EQ(page(), "0/0");
  EXPECT_EQ(page(), "0/0");
  {
    // A hand-out by this process, as the licence endpoint records it.
    const std::lock_guard<std::mutex> lock(module_->RequestLock);
    RecordLicenceRequest(module_->Data(), MakeLicenceRequest("PC-1", "ann", "Nothing"));
  }
  EXPECT_EQ(page(), "1/0");
  {
    storage::Connection other;  // another program
    other.Open(path);
    other.Execute(
        "INSERT INTO COMPUTERS (COMPUTER_NAME, NUMBER_OF_REQUESTS) VALUES ('PC-2', 0)");
  }
  EXPECT_EQ(page(), "2/0");
  {
    const std::lock_guard<std::mutex> lock(module_->RequestLock);
    module_->Data().DeleteComputer("pc-1");
  }
  EXPECT_EQ(page(), "1/0");
  module_.reset();
  fs::remove_all(*root_ / "documents");
  fs::remove(index);
  fs::rename(index.string() + ".away", index);
}

TEST_F(RouterTest, ListTotalsAreCountedByEachModuleForItself) {
  // Two modules of one process over two databases that look alike to their
  // connections (the same state, the same query): each counts its own rows.
  auto totalOf = [&](int computers) {
    Remember("admin", "token-1234");  // makes the database
    {
      storage::Connection other;
      other.Open(storage::DefaultDatabasePath());
      for (int i = 0; i < computers; ++i)
        other.Execute("INSERT INTO COMPUTERS (COMPUTER_NAME, NUMBER_OF_REQUESTS) VALUES (?, 0)",
                      {"PC-" + std::to_string(i)});
      other.FillMissingKeys();  // nothing left for the module's connection to write
    }
    const auto r = Get("/computers.json", {{"LoginName", "admin"}, {"SessionToken", "token-1234"}});
    EXPECT_EQ(r.status, 200) << r.contentText;
    return r.contentText.substr(0, r.contentText.find(','));
  };
  EXPECT_EQ(totalOf(1), "{\"total\":1");
  module_ = std::make_unique<TLSDM>(TLSDM::Offline{}, (*root_ / "bin").string(), service::MakeRoutes);
  fs::remove_all(*root_ / "documents");
  EXPECT_EQ(totalOf(2), "{\"total\":2");
}

TEST_F(RouterTest, DataConnectsOnceTheDatabaseExists) {
  try {
    module_->Data();
    FAIL() << "connected without a database";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()), "");
  }
  const std::string path = storage::DefaultDatabasePath();
  fs::create_directories(fs::path(path).parent_path());
  {
    storage::Connection c;
    c.Create(path);
  }
  EXPECT_TRUE(module_->Data().adc.IsOpen());
}


// The router refuses a Viewer what the route says changes something or is
// for administrators, before the handler runs; an administrator, and a
// Viewer on any other route, get the handler. The route table is the whole
// of it: a page added later is covered by its own flags.
struct RoleGateCase {
  const char* name;
  bool changes, forAdministrators;
  Role role;
  bool runs;
};

class RoleGateTest : public RouterTest, public testing::WithParamInterface<RoleGateCase> {};

TEST_P(RoleGateTest, TheRouteTableDecides) {
  const RoleGateCase& c = GetParam();
  bool ran = false;
  module_ = std::make_unique<TLSDM>(TLSDM::Offline{}, (*root_ / "bin").string(), [&](TLSDM&) {
    RouteTable routes;
    // The role as a session would carry it.
    routes.gate = [](RequestContext& ctx) {
      ctx.UserRole = ctx.Request.Cookie("Role") == "viewer" ? Role::Viewer : Role::Administrator;
      return true;
    };
    Route route;
    route.document = "/thing.html";
    route.handler = [&ran](RequestContext& ctx) {
      ran = true;
      ctx.Response.SetContentText("done");
    };
    if (c.changes) route.changes = +[](const RequestContext&) { return true; };
    if (c.forAdministrators) route.forAdministrators = +[](const RequestContext&) { return true; };
    routes.Add(std::move(route));
    return routes;
  });
  auto r = Get("/thing.html", {{"Role", c.role == Role::Viewer ? "viewer" : "administrator"}});
  EXPECT_EQ(ran, c.runs);
  EXPECT_EQ(r.status, c.runs ? 200 : 403);
  if (!c.runs) {
    EXPECT_NE(r.contentText.find("Viewer"), std::string::npos) << r.contentText;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoleGateTest,
    testing::Values(RoleGateCase{"ViewerReads", false, false, Role::Viewer, true},
                    RoleGateCase{"ViewerChanges", true, false, Role::Viewer, false},
                    RoleGateCase{"ViewerOnAnAdministratorsPage", false, true, Role::Viewer, false},
                    RoleGateCase{"ViewerOnBoth", true, true, Role::Viewer, false},
                    RoleGateCase{"AdministratorChanges", true, false, Role::Administrator, true},
                    RoleGateCase{"AdministratorOnAnAdministratorsPage", false, true,
                                 Role::Administrator, true}),
    [](const testing::TestParamInfo<RoleGateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ls::server
