#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tamo::ide {

// Splits at ",", trims each piece and keeps the non-empty ones in order.
std::vector<std::string> parseRepoList(std::string_view text);

// The repositories to poll: parseRepoList of `tamo_repos`, or the four defaults
// when that yields none.
std::vector<std::string> RepoList(std::string_view tamo_repos);

}  // namespace tamo::ide
