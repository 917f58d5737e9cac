#pragma once

// Helpers shared by the operation files of the forge client.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "log/errors.h"
#include "scm/forge/client.h"

namespace tamo::forge::detail {

// Items asked for per list request.
inline constexpr int64_t kPageSize = 50;

// Reads pages of kPageSize from page 1 while the answer reports a last page
// beyond the one just read. `fetch(ListOptions)` returns Result<forgejo::Page<T>>.
template <class T, class Fetch>
Result<std::vector<T>> allPages(const Fetch& fetch) {
  std::vector<T> out;
  for (int64_t page = 1;; ++page) {
    auto r = fetch(forgejo::ListOptions{page, kPageSize});
    if (!r) return Fail(r.error());
    for (auto& item : r->items) out.push_back(std::move(item));
    if (r->info.last_page <= page) return out;
  }
}

// The same pages, fetched lazily as the consumer walks them; errors become the
// operation error op / msg.
template <class T, class Fetch>
Seq<T> pagedSeq(Fetch fetch, std::string op, std::string msg) {
  return [fetch = std::move(fetch), op = std::move(op),
          msg = std::move(msg)](const std::function<bool(const T&, const Error&)>& yield) {
    for (int64_t page = 1;; ++page) {
      auto r = fetch(forgejo::ListOptions{page, kPageSize});
      if (!r) {
        yield(T{}, log::E(op, msg, r.error()));
        return;
      }
      for (const T& item : r->items) {
        if (!yield(item, Error())) return;
      }
      if (r->info.last_page <= page) return;
    }
  };
}

}  // namespace tamo::forge::detail
