#pragma once

// Helpers shared by the operation files of the forge client.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "log/errors.h"
#include "scm/forge/client.h"

namespace tamo::forge::detail {

// Items asked for per list request.
inline constexpr int64_t kPageSize = 50;
// No listing reads more pages than this: a forge whose paging never ends (a Link
// header naming a last page far beyond the list, pages that repeat) is cut off
// here, with a warning naming `list`.
inline constexpr int64_t kMaxPages = 200;

// Whether to read the page after `page`, which brought `items` items: not after
// an empty page, nor when the answer names no later page, nor past kMaxPages.
bool morePages(const forgejo::PageInfo& info, int64_t page, size_t items, std::string_view list);

// Reads pages of kPageSize from page 1 while morePages says so.
// `fetch(ListOptions)` returns Result<forgejo::Page<T>>.
template <class T, class Fetch>
Result<std::vector<T>> allPages(const Fetch& fetch, std::string_view list = {}) {
  std::vector<T> out;
  for (int64_t page = 1;; ++page) {
    auto r = fetch(forgejo::ListOptions{page, kPageSize});
    if (!r) return Fail(r.error());
    const size_t n = r->items.size();
    for (auto& item : r->items) out.push_back(std::move(item));
    if (!morePages(r->info, page, n, list)) return out;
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
      if (!morePages(r->info, page, r->items.size(), op)) return;
    }
  };
}

}  // namespace tamo::forge::detail
