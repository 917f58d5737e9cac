#include "agent/coord/rendezvous.h"

namespace tamo::coord {

uint64_t RendezvousWeight(std::string_view member, std::string_view key) {
  // FNV-1a over "member NUL key", then SplitMix64's finaliser to spread the
  // bits (FNV alone clusters on inputs that share a long prefix).
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ull;
    }
  };
  mix(member);
  mix(std::string_view("\0", 1));
  mix(key);
  h += 0x9e3779b97f4a7c15ull;
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

std::string RendezvousOwner(std::string_view key, const std::vector<std::string>& members) {
  std::string best;
  uint64_t best_weight = 0;
  for (const std::string& m : members) {
    const uint64_t w = RendezvousWeight(m, key);
    // Ties (practically never) go to the smaller id, so every daemon agrees.
    if (best.empty() || w > best_weight || (w == best_weight && m < best)) {
      best = m;
      best_weight = w;
    }
  }
  return best;
}

}  // namespace tamo::coord
