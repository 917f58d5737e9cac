#include "log/log.h"
#include "scm/forge/internal.h"

namespace tamo::forge::detail {

bool morePages(const forgejo::PageInfo& info, int64_t page, size_t items, std::string_view list) {
  if (items == 0 || info.last_page <= page) return false;
  if (page >= kMaxPages) {
    log::Warn("page ceiling reached", "list", std::string(list), "pages", kMaxPages);
    return false;
  }
  return true;
}

}  // namespace tamo::forge::detail
