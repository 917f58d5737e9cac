// The bodies of the forge's answers as the Forgejo client decodes them (each
// call parses the body and decodes it into its record, as json::Unmarshal
// does): the first input byte picks the record or list, the rest is the body.
// Decoding must succeed or fail with an error, never crash.
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "scm/forge/forgejo/types.h"

namespace {

namespace fj = tamo::forge::forgejo;

template <class T>
void decode(std::string_view body) {
  T out{};
  (void)tamo::json::Unmarshal(body, out);
}

// What the client's calls decode.
constexpr void (*kDecoders[])(std::string_view) = {
    decode<fj::ServerVersion>,
    decode<fj::Issue>,
    decode<std::vector<fj::Issue>>,
    decode<fj::PullRequest>,
    decode<std::vector<fj::PullRequest>>,
    decode<fj::Comment>,
    decode<std::vector<fj::Comment>>,
    decode<fj::Repository>,
    decode<std::vector<fj::Repository>>,
    decode<fj::User>,
    decode<fj::Label>,
    decode<std::vector<fj::Label>>,
    decode<fj::PullReview>,
    decode<std::vector<fj::PullReview>>,
    decode<fj::CombinedStatus>,
    decode<fj::Organization>,
    decode<std::vector<fj::Organization>>,
    decode<fj::Hook>,
    decode<std::vector<fj::Hook>>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  kDecoders[data[0] % std::size(kDecoders)](body);
  return 0;
}
