// The paging Link header of a forge's list answers.
#include <cstdint>
#include <string_view>

#include "scm/forge/forgejo/api_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view link(reinterpret_cast<const char*>(data), size);
  tamo::forge::forgejo::PageInfo info;
  tamo::forge::forgejo::ParseLinkHeader(link, info);
  return 0;
}
