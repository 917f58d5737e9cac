// How long loading a hostile configuration file takes, and how much memory it
// costs: a file of nested YAML aliases (nine levels of nine references, which
// would expand to 9^9 scalars), against an ordinary file of the same size.
// Prints figures; asserts nothing about them.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.h"

namespace {

std::string aliasBomb() {
  std::string text =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    text += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 9; ++i) text += std::string(i ? "," : "") + "*" + char(level - 1);
    text += "]\n";
  }
  return text;
}

std::string ordinary(size_t size) {
  std::string text = "forge:\n  url: https://forge.example\n  token: t\nagentci:\n  agents:\n";
  for (int i = 0; text.size() < size; ++i)
    text += "    a" + std::to_string(i) + ": {host: h, active: true}\n";
  return text;
}

long peakKB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void run(const char* name, const std::string& text, int rounds) {
  auto path = std::filesystem::temp_directory_path() /
              ("tamo-config-bench-" + std::to_string(getpid()) + ".yaml");
  std::ofstream(path) << text;
  const long before = peakKB();
  double best = 1e9;
  std::string outcome;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto cfg = tamo::config::New({tamo::config::WithPath(path.string())});
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ms);
    outcome = cfg ? "loaded" : cfg.error().Text().substr(cfg.error().Text().rfind(": ") + 2);
  }
  std::filesystem::remove(path);
  std::printf("%-9s %5zu bytes  best of %d: %8.2f ms  peak RSS growth: %6.1f MB  (%s)\n", name,
              text.size(), rounds, best, static_cast<double>(peakKB() - before) / 1024.0,
              outcome.c_str());
}

}  // namespace

int main() {
  const std::string bomb = aliasBomb();
  run("ordinary", ordinary(bomb.size()), 20);
  run("aliases", bomb, 20);
  return 0;
}
