#pragma once

// The scripts that read a page back. Each is one expression whose value is a
// plain JSON-serialisable value; `find` is a script expression giving the
// element to work on (or null), `find_all` one giving an array of elements.
// Strings enter as JSON literals, so no argument can break out of its place.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamo::ide::page {

// The element that snapshot reference `ref` stands for, or null.
std::string FindByRef(std::string_view ref);

// Runs `action` (statements using `el`) on the element; true, or false when
// there is none.
std::string Act(std::string_view find, std::string_view action);

// At most 100 elements: tag, id, classes, text, attributes and box.
std::string Describe(std::string_view find_all);
// One element in more detail (false when there is none).
std::string ElementInfo(std::string_view find);
// The listed computed properties (CSS or camel-case names), or all of them.
std::string ComputedStyle(std::string_view find, const std::vector<std::string>& properties);
// Scrolls the element into view when it is not wholly visible; its box in the
// viewport and whether it scrolled (false when there is none).
std::string ElementBox(std::string_view find, bool scroll);

inline constexpr int64_t kDefaultTreeDepth = 8;
inline constexpr int64_t kMaxTreeDepth = 64;
std::string DomTree(int64_t max_depth);

std::string Source();
std::string Performance();
std::string Resources();

// The accessibility-style tree, assigning references to actionable elements.
std::string Snapshot();

// {"ok":bool} for whether the selector matches / the text is shown, or
// {"bad":message} for a selector the engine refuses.
std::string SelectorPresent(std::string_view selector);
std::string TextShown(std::string_view text);

}  // namespace tamo::ide::page
