#pragma once

// The one place that names the result type, so tooling that cannot parse
// <expected> can be given a fallback here.
#include <expected>
#include <utility>

#include "base/error.h"

namespace tamo {

// A value or the Error that kept it from being made. Dropping one unread is
// a warning: a caller that really means to ignore a failure says so with
// `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;

  Result() = default;
  Result(const Base& b) : Base(b) {}        // NOLINT(google-explicit-constructor)
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT(google-explicit-constructor)
};

// `return Fail(err);` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace tamo
