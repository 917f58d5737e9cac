// The memory floor that the HTTP client library sets: a process that only
// loads libcurl (with the libraries it links), optionally initialises it and
// makes one plain HTTP request, then reports its resident set and sleeps. The
// idle benchmark prints it beside tamo-ide's figures.
//
//   curl_floor [init|request URL]
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main(int argc, char** argv) {
  const std::string stage = argc > 1 ? argv[1] : "";
  if (stage == "init" || stage == "request") curl_global_init(CURL_GLOBAL_DEFAULT);
  if (stage == "request" && argc > 2) {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, argv[2]);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  return 0;
}
