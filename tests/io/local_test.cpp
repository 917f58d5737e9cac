#include "io/local/medium.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "io/medium.h"
#include "support/files.h"
#include "support/stderr_capture.h"

namespace tamo::io::local {
namespace {

using tamo::testing::ReadFile;
using tamo::testing::StderrCapture;

namespace fs = std::filesystem;

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

void put(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The account the test runs as, which the security line must name.
std::string processUser() {
  struct passwd* pw = ::getpwuid(::getuid());
  return pw && pw->pw_name ? pw->pw_name : "unknown";
}

uint32_t perm(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A sandbox root "box" with a sibling "outside" directory in a fresh temp dir.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tamo-io-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = fs::canonical(tmpl);
    box_ = tmp_ / "box";
    outside_ = tmp_ / "outside";
    fs::create_directories(box_ / "data");
    fs::create_directories(outside_);
    put(outside_ / "passwd", "root:x:0:0\n");
    put(box_ / "data" / "f", "inside\n");
    auto m = New(box_.string());
    ASSERT_TRUE(m) << m.error().Text();
    medium_ = *m;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  fs::path tmp_, box_, outside_;
  std::shared_ptr<Medium> medium_;
};

TEST_F(SandboxTest, PathsAreMappedInsideTheRoot) {
  fs::create_directories(box_ / "..cache");
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"", box_},
      {"../../etc/passwd", box_ / "etc/passwd"},
      {"x/../../y", box_ / "y"},
      {"/abs/p", box_ / "abs/p"},
      {"a//b/./c", box_ / "a/b/c"},
      {"..cache/x", box_ / "..cache/x"},
      {"...", box_ / "..."},
  };
  StderrCapture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = medium_->validatePath(c.in);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(cap.Text(), "") << "no security line for paths inside the root";
}

TEST_F(SandboxTest, DirectoryNamedWithTwoDotsIsUsable) {
  fs::create_directories(box_ / "..cache");
  StderrCapture cap;
  ASSERT_FALSE(medium_->Write("..cache/blob", "data"));
  EXPECT_EQ(ReadFile(box_ / "..cache/blob"), "data");
  auto got = medium_->Read("..cache/blob");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "data");
  EXPECT_TRUE(medium_->IsDir("..cache"));
  EXPECT_EQ(cap.Text(), "");
}

TEST_F(SandboxTest, LinkOutOfTheRootIsRefusedAndReported) {
  fs::create_directory_symlink(outside_, box_ / "out");
  // A link to a sibling whose name starts with the root's name is still outside.
  fs::create_directories(tmp_ / "boxer");
  fs::create_directory_symlink(tmp_ / "boxer", box_ / "sib");
  StderrCapture cap;
  auto got = medium_->Read("out/passwd");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "permission denied");
  EXPECT_TRUE(Is(got.error(), ErrPermission()));
  EXPECT_TRUE(Is(medium_->Write("sib/x", "no"), ErrPermission()));
  EXPECT_FALSE(fs::exists(tmp_ / "boxer/x"));
  std::string text = cap.Text();
  const std::string line =
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\] SECURITY sandbox escape detected root=)" +
      box_.string() + " path=out/passwd attempted=" + outside_.string() + " user=" + processUser() +
      "\n";
  std::smatch m;
  EXPECT_TRUE(std::regex_search(text, m, std::regex("^" + line))) << text;
  EXPECT_NE(text.find("path=sib/x attempted=" + (tmp_ / "boxer").string()), std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(SandboxTest, DanglingLinkOutOfTheRootIsRefused) {
  fs::create_symlink(outside_ / "planted", box_ / "dangling");
  StderrCapture cap;
  Error err = medium_->Write("dangling", "x");
  EXPECT_TRUE(Is(err, ErrPermission())) << err.Text();
  EXPECT_FALSE(fs::exists(outside_ / "planted"));
  EXPECT_NE(cap.Text().find("attempted=" + (outside_ / "planted").string()), std::string::npos);
  // A dangling link that stays inside the root creates its target there.
  fs::create_symlink("data/new", box_ / "ahead");
  EXPECT_FALSE(medium_->Write("ahead", "y"));
  EXPECT_EQ(ReadFile(box_ / "data/new"), "y");
}

TEST_F(SandboxTest, LinkInsideTheRootIsFollowed) {
  fs::create_directory_symlink(box_ / "data", box_ / "in");
  StderrCapture cap;
  auto got = medium_->Read("in/f");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "inside\n");
  EXPECT_EQ(*medium_->validatePath("in/f"), box_ / "data/f");
  EXPECT_EQ(cap.Text(), "");
}

TEST_F(SandboxTest, OtherResolutionFailuresAreReturned) {
  put(box_ / "file", "x");
  fs::create_symlink("loop2", box_ / "loop1");
  fs::create_symlink("loop1", box_ / "loop2");
  StderrCapture cap;
  struct Case {
    const char* path;
    int errnum;
  } cases[] = {{"file/x", ENOTDIR}, {"loop1/x", ELOOP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = medium_->Read(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(ErrnoOf(got.error()), c.errnum) << got.error().Text();
  }
  EXPECT_EQ(cap.Text(), "");
}

TEST_F(SandboxTest, WritesCreateParentsWithTheirModes) {
  mode_t old = ::umask(0);
  EXPECT_FALSE(medium_->Write("new/dir/file.txt", "hello"));
  auto created = medium_->Create("c/created");
  auto appended = medium_->Append("a/log");
  ::umask(old);
  EXPECT_EQ(ReadFile(box_ / "new/dir/file.txt"), "hello");
  EXPECT_EQ(perm(box_ / "new"), 0755u);
  EXPECT_EQ(perm(box_ / "new/dir"), 0755u);
  EXPECT_EQ(perm(box_ / "new/dir/file.txt"), 0644u);

  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_FALSE((*created)->Write("part1 "));
  EXPECT_FALSE((*created)->Write("part2"));
  EXPECT_FALSE((*created)->Close());
  EXPECT_TRUE((*created)->Close()) << "a second close fails";
  EXPECT_EQ(perm(box_ / "c/created"), 0666u);
  EXPECT_EQ(ReadFile(box_ / "c/created"), "part1 part2");

  ASSERT_TRUE(appended);
  EXPECT_FALSE((*appended)->Write("one\n"));
  appended->reset();  // destruction closes the stream
  EXPECT_EQ(perm(box_ / "a/log"), 0644u);
  auto again = medium_->Append("a/log");
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->Write("two\n"));
  EXPECT_FALSE((*again)->Close());
  EXPECT_EQ(ReadFile(box_ / "a/log"), "one\ntwo\n");

  // Write truncates; FileSet and FileGet are the same operations.
  EXPECT_FALSE(medium_->FileSet("new/dir/file.txt", "hi"));
  EXPECT_EQ(*medium_->FileGet("new/dir/file.txt"), "hi");
  EXPECT_FALSE(medium_->EnsureDir("e/f/g"));
  EXPECT_FALSE(medium_->EnsureDir("e/f/g")) << "an existing directory is success";
  EXPECT_TRUE(fs::is_directory(box_ / "e/f/g"));
  EXPECT_EQ(ErrnoOf(medium_->EnsureDir("new/dir/file.txt")), ENOTDIR);
}

TEST_F(SandboxTest, QueriesAndListing) {
  put(box_ / "b.txt", "12345");
  fs::create_directories(box_ / "a-dir");
  fs::create_symlink("b.txt", box_ / "c-link");
  struct Case {
    const char* path;
    bool exists, dir, file;
  } cases[] = {
      {"", true, false, false},      {"data", true, true, false},      {"b.txt", true, false, true},
      {"c-link", true, false, true}, {"missing", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(medium_->Exists(c.path), c.exists);
    EXPECT_EQ(medium_->IsDir(c.path), c.dir);
    EXPECT_EQ(medium_->IsFile(c.path), c.file);
  }

  auto entries = medium_->List("");
  ASSERT_TRUE(entries) << entries.error().Text();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a-dir", "b.txt", "c-link", "data"}));
  EXPECT_TRUE((*entries)[0].is_dir);
  EXPECT_EQ((*entries)[2].type, static_cast<uint32_t>(S_IFLNK));
  EXPECT_EQ((*entries)[1].info.size, 5);

  auto info = medium_->Stat("c-link");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "b.txt") << "the validated path has the link resolved";
  EXPECT_EQ(info->size, 5);
  EXPECT_FALSE(info->is_dir);
  EXPECT_TRUE(S_ISREG(info->mode));

  auto f = medium_->Open("b.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Stat()->size, 5);
  EXPECT_EQ(*ReadAll(**f), "12345");
  EXPECT_FALSE((*f)->Close());
  auto rs = medium_->ReadStream("b.txt");
  ASSERT_TRUE(rs);
  EXPECT_EQ(*ReadAll(**rs), "12345");

  auto missing = medium_->Read("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "open " + (box_ / "missing").string() + ": no such file or directory");
  EXPECT_TRUE(Is(missing.error(), ErrNotExist()));
  auto stat = medium_->Stat("missing");
  ASSERT_FALSE(stat);
  EXPECT_TRUE(Is(stat.error(), ErrNotExist()));
  EXPECT_FALSE(medium_->List("b.txt"));
}

TEST_F(SandboxTest, RenameValidatesBothPaths) {
  fs::create_directory_symlink(outside_, box_ / "out");
  put(box_ / "src", "s");
  EXPECT_FALSE(medium_->Rename("src", "dst"));
  EXPECT_EQ(ReadFile(box_ / "dst"), "s");
  StderrCapture cap;
  EXPECT_TRUE(Is(medium_->Rename("dst", "out/stolen"), ErrPermission()));
  EXPECT_TRUE(Is(medium_->Rename("out/passwd", "mine"), ErrPermission()));
  EXPECT_TRUE(fs::exists(box_ / "dst"));
  EXPECT_TRUE(fs::exists(outside_ / "passwd"));
  (void)cap.Text();
}

TEST_F(SandboxTest, DeletesRefuseProtectedPaths) {
  fs::create_directories(box_ / "home/user/sub");
  put(box_ / "tree/a/b", "x");
  put(box_ / "one", "x");
  fs::create_directories(box_ / "full/child");
  {
    EnvVar home("HOME", (box_ / "home/user").c_str());
    Error err = medium_->Delete("home/user");
    EXPECT_EQ(err.Text(), "refusing to delete protected path: " + (box_ / "home/user").string());
    EXPECT_EQ(medium_->DeleteAll("/home/user/").Text(), err.Text());
    EXPECT_FALSE(medium_->DeleteAll("home/user/sub"));
    EXPECT_TRUE(fs::exists(box_ / "home/user"));
    EXPECT_FALSE(fs::exists(box_ / "home/user/sub"));
  }
  {
    EnvVar home("HOME", nullptr);
    EXPECT_FALSE(medium_->Delete("home/user"));
    EXPECT_FALSE(fs::exists(box_ / "home/user"));
  }
  EXPECT_FALSE(medium_->Delete("one"));
  EXPECT_FALSE(fs::exists(box_ / "one"));
  EXPECT_EQ(ErrnoOf(medium_->Delete("full")), ENOTEMPTY);
  EXPECT_EQ(ErrnoOf(medium_->Delete("gone")), ENOENT);
  EXPECT_FALSE(medium_->DeleteAll("tree"));
  EXPECT_FALSE(fs::exists(box_ / "tree"));
  EXPECT_FALSE(medium_->DeleteAll("never-was")) << "a missing path is success";

  auto slash = New("/");
  ASSERT_TRUE(slash);
  EnvVar home("HOME", "");
  EXPECT_EQ((*slash)->Delete("").Text(), "refusing to delete protected path: /");
  EXPECT_EQ((*slash)->DeleteAll("/../").Text(), "refusing to delete protected path: /");
}

TEST_F(SandboxTest, RootIsResolvedAtConstruction) {
  fs::create_directory_symlink(box_, tmp_ / "via-link");
  auto m = New((tmp_ / "via-link").string());
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Root(), box_.string());
  StderrCapture cap;
  EXPECT_FALSE((*m)->Write("a/b", "ok"));
  EXPECT_EQ(*(*m)->Read("a/b"), "ok");
  EXPECT_EQ(cap.Text(), "");

  // A root that does not exist yet keeps its absolute form and still works.
  auto later = New((tmp_ / "later/").string());
  ASSERT_TRUE(later);
  EXPECT_EQ((*later)->Root(), (tmp_ / "later").string());
  EXPECT_FALSE((*later)->Write("x", "1"));
  EXPECT_EQ(ReadFile(tmp_ / "later/x"), "1");

  // A relative root is taken against the working directory.
  fs::path cwd = fs::current_path();
  fs::current_path(tmp_);
  auto rel = New("box/data");
  fs::current_path(cwd);
  ASSERT_TRUE(rel);
  EXPECT_EQ((*rel)->Root(), (box_ / "data").string());
}

TEST_F(SandboxTest, RootSlashUsesPathsAsGiven) {
  auto m = New("/");
  ASSERT_TRUE(m);
  put(tmp_ / "a.txt", "relative");
  fs::create_directory_symlink(outside_, tmp_ / "out");
  fs::path cwd = fs::current_path();
  fs::current_path(tmp_);
  StderrCapture cap;
  auto rel = (*m)->Read("a.txt");
  auto viaLink = (*m)->Read("out/passwd");
  auto abs = (*m)->Read((outside_ / "passwd").string());
  std::string mapped = (*m)->path("sub/../a.txt");
  fs::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().Text();
  EXPECT_EQ(*rel, "relative");
  ASSERT_TRUE(viaLink);
  ASSERT_TRUE(abs);
  EXPECT_EQ(*abs, "root:x:0:0\n");
  EXPECT_EQ(mapped, (tmp_ / "a.txt").string());
  EXPECT_EQ((*m)->path("/../../etc"), "/etc");
  EXPECT_EQ((*m)->path(""), "/");
  EXPECT_FALSE((*m)->IsDir(""));
  EXPECT_TRUE((*m)->Exists(""));
  EXPECT_EQ(cap.Text(), "");
}

TEST(LocalMedium, DefaultIsRootedAtSlash) {
  auto m = io::Local();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m, io::Local()) << "built once";
  auto* local = dynamic_cast<Medium*>(m.get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->Root(), "/");
  EXPECT_TRUE(m->IsDir("/tmp"));
}

}  // namespace
}  // namespace tamo::io::local
