#pragma once

#include <string>
#include <string_view>
#include <vector>

// Lexical operations on slash-separated paths (no file system access), with
// the results Go's path functions give.
namespace tamo::paths {

// Shortest equivalent path: repeated slashes, "." and ".." resolved lexically;
// ".." above a rooted start is dropped; "" becomes ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result ("" if all are empty).
std::string Join(std::string_view a, std::string_view b);
// Everything but the last element, cleaned ("." when there is no slash).
std::string Dir(std::string_view p);
// The last element ("/" for the root, "." for "").
std::string Base(std::string_view p);
// The relative path from `base` to `target`; both must be absolute and clean.
std::string Rel(std::string_view base, std::string_view target);
// The non-empty components of a path.
std::vector<std::string> Components(std::string_view p);

}  // namespace tamo::paths
