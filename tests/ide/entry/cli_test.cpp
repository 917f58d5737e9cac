// The real tamo-ide binary's --help and --version, and what it says when desktop
// mode is chosen but its module is missing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/program/program.h"

namespace tamo {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `args` to its end with exactly `env`; stdout and stderr are kept apart.
Outcome run(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
  tamo::testing::ProgramOptions opts;
  opts.separate_errors = true;
  tamo::testing::Program prog(std::move(args), env, opts);
  Outcome r;
  r.status = prog.Wait(std::chrono::seconds(30));
  r.out = prog.Output();
  r.err = prog.Errors();
  return r;
}

// HOME points nowhere usable: a run that started a mode instead of answering
// would fail or hang rather than pass.
const std::map<std::string, std::string> kNoDisplay{{"HOME", "/nonexistent"}};

TEST(Cli, VersionAndHelpPrintToStdoutAndExitZeroWhateverElseIsGiven) {
  const std::vector<std::vector<std::string>> version_args{
      {"--version"}, {"--headless", "--version"}, {"--version", "--help"}};
  for (const auto& extra : version_args) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    std::vector<std::string> args{TAMO_IDE_BINARY};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = run(args, kNoDisplay);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, MatchesRegex("tamo-ide 0\\.1\\.0\nrevision [0-9A-Za-z._-]+\n"));
  }

  for (const auto& extra :
       std::vector<std::vector<std::string>>{{"--help"}, {"--dry-run", "--help", "--version"}}) {
    SCOPED_TRACE(::testing::PrintToString(extra));
    std::vector<std::string> args{TAMO_IDE_BINARY};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome r = run(args, {{"HOME", "/nonexistent"}, {"DISPLAY", ":99"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, ::testing::StartsWith("Usage: tamo-ide [--headless] [--dry-run]\n"));
    // The flags, every variable and file of the configuration, the exit statuses.
    for (const char* word : {"--headless",
                             "--dry-run",
                             "--help",
                             "--version",
                             "DISPLAY",
                             "WAYLAND_DISPLAY",
                             "HOME",
                             "FORGE_URL",
                             "FORGE_TOKEN",
                             "TAMO_REPOS",
                             "TAMO_API_URL",
                             "TAMO_API_TOKEN",
                             "TAMO_CONFIG_<KEY>",
                             "~/.tamo/config.yaml",
                             "webhook.listen",
                             "~/.tamo/tamo-ide.pid",
                             "~/.tamo/journal/<owner>/<repo>/<date>.jsonl",
                             "127.0.0.1:9877",
                             "127.0.0.1:9878",
                             "Exit status:"}) {
      EXPECT_THAT(r.out, HasSubstr(word));
    }
  }
}

TEST(Cli, DesktopModeWithoutItsModuleIsAClearFatalError) {
  // The executable alone in a folder: nothing beside it, no install layout.
  const fs::path dir = fs::temp_directory_path() / ("tamo-alone-" + std::to_string(getpid()));
  fs::create_directories(dir / "bin");
  fs::copy_file(TAMO_IDE_BINARY, dir / "bin" / "tamo-ide");
  Outcome r =
      run({(dir / "bin" / "tamo-ide").string()}, {{"HOME", dir.string()}, {"DISPLAY", ":99"}});
  fs::remove_all(dir);

  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, MatchesRegex("[0-9/]+ [0-9:]+ Desktop mode is not available: cannot load "
                                  "the desktop module tamo-ide-desktop\\.so \\(.*\\); install the "
                                  "desktop package \\(tamo-ide-desktop\\), or run with "
                                  "--headless or without a display\n"));
  EXPECT_THAT(r.err, HasSubstr((dir / "bin" / "tamo-ide-desktop.so").string() + ": not found"));
  EXPECT_THAT(r.err, HasSubstr((dir / "lib" / "tamo-ide" / "tamo-ide-desktop.so").string() +
                               ": not found"));
}

}  // namespace
}  // namespace tamo
