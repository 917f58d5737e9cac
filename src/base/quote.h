#pragma once

#include <string>
#include <string_view>

namespace tamo {

// Go's %q: a double-quoted literal with \" \\ \n \r \t \a \b \f \v escapes,
// \xNN for bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for other
// non-printable characters; printable non-ASCII stays as it is.
std::string Quote(std::string_view s);

// Whether a code point is printable in Go's sense (unicode.IsPrint).
bool IsPrintRune(char32_t r);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets `size` to
// the bytes taken. Invalid or truncated input gives U+FFFD with size 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t& size);
// Appends the UTF-8 encoding of `r`.
void AppendRune(std::string& out, char32_t r);

}  // namespace tamo
