#pragma once

// gmock matchers for Result<T> and Error, so a test never reads the error of
// a result it has not checked:
//   EXPECT_THAT(r, IsOk());
//   EXPECT_THAT(r, HasError("open /x: no such file or directory"));
//   EXPECT_THAT(r, HasError(StartsWith("forge.New: ")));
#include <gmock/gmock.h>

#include <ostream>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace tamo::testing {

namespace detail {

inline const Error* ErrorOf(const Error& e) { return e ? &e : nullptr; }
template <class T>
const Error* ErrorOf(const Result<T>& r) {
  return r ? nullptr : &r.error();
}
template <class T>
const Error* ErrorOf(const std::expected<T, Error>& r) {
  return r ? nullptr : &r.error();
}

}  // namespace detail

MATCHER(IsOk, negation ? "is an error" : "is a success") {
  const Error* err = detail::ErrorOf(arg);
  if (err) *result_listener << "which failed: " << err->Text();
  return err == nullptr;
}

MATCHER_P(HasErrorMatching, text, "") {
  const Error* err = detail::ErrorOf(arg);
  if (!err) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "whose error is \"" << err->Text() << "\"";
  return text.MatchAndExplain(err->Text(), result_listener);
}

// An error whose text equals `text` or, given a string matcher, matches it.
template <class M>
auto HasError(M text) {
  return HasErrorMatching(::testing::MatcherCast<const std::string&>(text));
}

}  // namespace tamo::testing
