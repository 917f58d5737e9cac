#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamo::coord {

// Rendezvous (highest random weight) hashing: the member of `members` that owns
// `key`, "" when there are none. Every daemon that sees the same members picks
// the same owner, and a member's leaving moves only the keys it owned.
std::string RendezvousOwner(std::string_view key, const std::vector<std::string>& members);

// The weight of `member` for `key`: a stable 64-bit hash of both, the same on
// every machine and build.
uint64_t RendezvousWeight(std::string_view member, std::string_view key);

}  // namespace tamo::coord
