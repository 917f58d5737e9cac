#pragma once

// The one place that names the result type, so tooling that cannot parse
// <expected> can be given a fallback here.
#include <expected>

#include "base/error.h"

namespace tamo {

template <class T>
using Result = std::expected<T, Error>;

// `return Fail(err);` from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace tamo
