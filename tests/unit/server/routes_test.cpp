// The route table, and the router over a table of the test's own: the
// server serves what the modules registered and nothing else.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "server/router.h"
#include "server/routes.h"
#include "server/tlsdm.h"
#include "service/routes.h"

namespace ls::server {
namespace {
namespace fs = std::filesystem;

// The table matches a document only by its exact string: other letter case, a trailing slash, a
// missing leading slash, a shorter suffix and the empty string all miss. A route whose signedIn is
// not set counts as signed-in. A second Add of the same document throws, and All() still holds two
// routes afterwards.
TEST(RouteTable, FindsExactlyTheRegisteredDocument) {
  RouteTable routes;
  EXPECT_EQ(routes.Find("/index.html"), nullptr);
  routes.Add({.document = "/a.html", .signedIn = false});
  routes.Add({.document = "/b.html"});
  ASSERT_NE(routes.Find("/b.html"), nullptr);
  EXPECT_EQ(routes.Find("/b.html")->document, "/b.html");
  EXPECT_TRUE(routes.Find("/b.html")->signedIn);
  EXPECT_FALSE(routes.Find("/a.html")->signedIn);
  for (const char* other : {"/A.html", "/a.html/", "a.html", "/a.htm", ""})
    EXPECT_EQ(routes.Find(other), nullptr) << other;
  EXPECT_THROW(routes.Add({.document = "/a.html"}), std::exception);
  EXPECT_EQ(routes.All().size(), 2u);
}

// Even over an offline module whose root does not exist, the service table must have its gate,
// failure writer and stop hooks set. The bare "/" has no route of its own.
TEST(RouteTable, TheServiceTableHasEveryModulesDocuments) {
  TLSDM module(TLSDM::Offline{}, "/nonexistent");
  const RouteTable routes = service::MakeRoutes(module);
  EXPECT_TRUE(routes.gate);
  EXPECT_TRUE(routes.writeFailure);
  EXPECT_FALSE(routes.onStop.empty());
  const Route* licence = routes.Find("/getlicense.html");
  ASSERT_NE(licence, nullptr);
  EXPECT_TRUE(licence->endpoint);
  for (const char* gated : {"/index.html", "/logout.html", "/licenses.html", "/user_delete.html"}) {
    ASSERT_NE(routes.Find(gated), nullptr) << gated;
    EXPECT_TRUE(routes.Find(gated)->signedIn) << gated;
    EXPECT_FALSE(routes.Find(gated)->endpoint) << gated;
  }
  ASSERT_NE(routes.Find("/login.html"), nullptr);
  EXPECT_FALSE(routes.Find("/login.html")->signedIn);
  EXPECT_EQ(routes.Find("/"), nullptr);
  // Each onStop hook is called once, as a server stop would call it, so the test also fails if any
  // of them throws on this offline module.
  for (const auto& stop : routes.onStop) stop();
}

// Each test gets a fresh temporary root whose HTML folder holds page.html and index.html. The test
// builds its module with Make before any call to Get.
class OwnTableTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the trailing six X's in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/lsroutesXXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ / "HTML");
    std::ofstream(root_ / "HTML" / "page.html") << "a file";
    std::ofstream(root_ / "HTML" / "index.html") << "start";
  }
  void TearDown() override {
    // The module is released before the folder is removed, so it no longer works over the root
    // when the files go.
    module_.reset();
    fs::remove_all(root_);
  }
  void Make(TLSDM::RouteMaker maker) {
    module_ = std::make_unique<TLSDM>(TLSDM::Offline{}, root_.string(), maker);
  }
  // Builds a bare request with only a method and a document and runs it through
  // IdHTTPServerCommandGet on module_. Make must have been called first, or module_ is null.
  HttpResponse Get(const std::string& document, const std::string& method = "GET") {
    HttpRequest request;
    request.method = method;
    request.document = document;
    HttpResponse response;
    IdHTTPServerCommandGet(*module_, request, response);
    return response;
  }
  // A linear scan with an exact, case-sensitive name match; it stops at the first header of that
  // name.
  static bool HasHeader(const HttpResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return true;
    return false;
  }

  fs::path root_;
  std::unique_ptr<TLSDM> module_;
};

// An empty route maker leaves no gate, so every document gets 404: "/", the registered-looking
// names, and even page.html, which exists in the HTML folder.
TEST_F(OwnTableTest, WithoutRoutesNothingGatedIsServed) {
  Make({});
  // No sign-in is registered: no start page, no licence endpoint, no page
  // of the console, and no file behind the gate either.
  for (const char* document : {"/", "/index.html", "/login.html", "/getlicense.html", "/page.html"}) {
    const HttpResponse r = Get(document);
    EXPECT_EQ(r.status, 404) << document;
  }
}

TEST_F(OwnTableTest, HandlersRunAsTheirRoutesSay) {
  bool locked = false, unlockedRan = false, endpointRan = false;
  // The captured flags record what each handler saw of its context, and the test checks them after
  // each Get.
  Make([&](TLSDM&) {
    RouteTable routes;
    // A gate that always returns true lets every request through, so only the route flags decide
    // how each document is handled.
    routes.gate = [](RequestContext&) { return true; };
    routes.Add({.document = "/locked.html", .handler = [&](RequestContext& ctx) {
                  // With requestLock left at its default, the handler runs with ctx.Lock set and
                  // holding its lock.
                  locked = ctx.Lock && ctx.Lock->owns_lock();
                }});
    routes.Add({.document = "/free.html",
                .handler = [&](RequestContext& ctx) { unlockedRan = !ctx.Lock->owns_lock(); },
                .requestLock = false});
    routes.Add({.document = "/change.html",
                .handler = [](RequestContext& ctx) { ctx.Response.SetContentText("changed"); },
                .changes = [](const RequestContext&) { return true; }});
    routes.Add({.document = "/api",
                .handler = [&](RequestContext& ctx) {
                  // An endpoint's handler sees a null Lock.
                  endpointRan = ctx.Lock == nullptr;
                  ctx.Response.SetContentText("api");
                },
                .endpoint = true});
    return routes;
  });
  Get("/locked.html");
  EXPECT_TRUE(locked);
  Get("/free.html");
  EXPECT_TRUE(unlockedRan);
  // A change is refused for HEAD before its handler runs.
  EXPECT_EQ(Get("/change.html", "HEAD").status, 405);
  // With GET, the same route runs its handler, and the text that handler set comes back as the
  // body.
  EXPECT_EQ(Get("/change.html").contentText, "changed");
  // An endpoint gets no console headers and no no-cache.
  const HttpResponse api = Get("/api");
  EXPECT_TRUE(endpointRan);
  EXPECT_EQ(api.contentText, "api");
  EXPECT_FALSE(HasHeader(api, "X-Frame-Options"));
  EXPECT_TRUE(api.cacheControl.empty());
  // A document without a route is a file of the HTML folder, behind the gate.
  const HttpResponse file = Get("/page.html");
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(HasHeader(file, "X-Frame-Options"));
  EXPECT_EQ(file.cacheControl, "no-cache");
}

// The gate is open so the handler is reached. Its exception becomes a 500 whose body is the
// exception message with '<' and '>' escaped as HTML entities.
TEST_F(OwnTableTest, AFailingHandlerGetsTheFailureReply) {
  Make([](TLSDM&) {
    RouteTable routes;
    routes.gate = [](RequestContext&) { return true; };
    routes.Add({.document = "/fail.html",
                .handler = [](RequestContext&) { throw std::runtime_error("broken <here>"); }});
    return routes;
  });
  const HttpResponse r = Get("/fail.html");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.contentText, "broken &lt;here&gt;");
}

}  // namespace
}  // namespace ls::server
