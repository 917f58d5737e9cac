#include "ide/entry/repo_list.h"

#include "base/strings.h"

namespace tamo::ide {

std::vector<std::string> parseRepoList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (const auto& piece : Split(text, ",")) {
    std::string_view name = TrimSpace(piece);
    if (!name.empty()) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> RepoList(std::string_view tamo_repos) {
  auto repos = parseRepoList(tamo_repos);
  if (repos.empty())
    repos = {"fendrel/tamo", "fendrel/tamo-php", "fendrel/tamo-tenant", "fendrel/tamo-admin"};
  return repos;
}

}  // namespace tamo::ide
