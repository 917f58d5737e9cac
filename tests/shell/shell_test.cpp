#include <gtest/gtest.h>

#include "shell/asset_server.h"
#include "shell/bindings.h"
#include "shell/file_tree.h"
#include "support/fake_shell/fake_shell.h"

namespace tamo::shell {
namespace {

const EmbeddedFile kFiles[] = {
    {"frontend/dist/app/browser/index.html", "<p>index</p>"},
    {"frontend/dist/app/browser/main.js", "js"},
    {"frontend/dist/app/browser/assets/logo.png", "png"},
    {"frontend/dist/app/browserx/other.txt", "other"},
};

TEST(FileTree, SubTreeAndErrors) {
  FileTree tree(kFiles);
  auto sub = tree.Sub("frontend/dist/app/browser");
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ(sub->Size(), 3u);  // the sibling "browserx" is not part of it
  EXPECT_EQ(sub->Read("index.html").value_or(""), "<p>index</p>");
  EXPECT_FALSE(sub->Read("other.txt"));
  EXPECT_TRUE(sub->IsDir("assets"));
  for (const char* bad : {"frontend/dist/none", "/frontend", "frontend/../x", "frontend/", ""}) {
    EXPECT_FALSE(tree.Sub(bad)) << bad;
  }
}

TEST(AssetServer, ServesFilesIndexAndRouterPaths) {
  AssetServer assets(*FileTree(kFiles).Sub("frontend/dist/app/browser"));
  struct Case {
    std::string path;
    int status;
    std::string type, body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"/main.js", 200, "text/javascript; charset=utf-8", "js"},
      {"/assets/logo.png", 200, "image/png", "png"},
      {"/tray", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"/settings/panel", 200, "text/html; charset=utf-8", "<p>index</p>"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/assets/none.png", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = assets.Serve(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(r.body, c.body);
  }
}

class Recorder : public Service {
 public:
  Recorder(std::string name, Error fail, std::vector<std::string>* log)
      : name_(std::move(name)), fail_(std::move(fail)), log_(log) {}
  std::string ServiceName() const override { return name_; }
  std::vector<Method> Methods() override {
    return {{"Echo", [](const json::Array& args) -> Result<json::Value> {
               return json::Value(args.empty() ? json::Value() : args[0]);
             }}};
  }
  Error ServiceStartup(const Context&, const ServiceOptions&) override {
    log_->push_back(name_);
    return fail_;
  }

 private:
  std::string name_;
  Error fail_;
  std::vector<std::string>* log_;
};

TEST(StartServices, BindsInOrderAndNamesTheFailingService) {
  std::vector<std::string> log;
  AppOptions opts;
  opts.services = {NewService(std::make_shared<Recorder>("First", Error(), &log)),
                   NewService(std::make_shared<Recorder>("Second", NewError("boom"), &log)),
                   NewService(std::make_shared<Recorder>("Third", Error(), &log))};
  fake::FakeApplication app(opts);
  Error err = app.Run();  // fails before it would wait for Quit
  EXPECT_EQ(err.Text(), "error starting service Second: boom");
  EXPECT_EQ(log, (std::vector<std::string>{"First", "Second"}));
  auto echoed = app.Bound().Call("First.Echo", json::Array{"hi"});
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->as_string(), "hi");
  EXPECT_FALSE(app.Bound().Call("Third.Echo", {}));  // never reached
}

TEST(BindingScript, ListsTheBoundNamesAsData) {
  std::string s = BindingScript({"GreetService.Greet", "A.</script>"}, "T");
  EXPECT_NE(s.find(R"(["GreetService.Greet","A.\u003c/script\u003e"])"), std::string::npos) << s;
  EXPECT_NE(s.find("var ready=T;"), std::string::npos);
}

}  // namespace
}  // namespace tamo::shell
