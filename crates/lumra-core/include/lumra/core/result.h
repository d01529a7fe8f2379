#pragma once

#include <tl/expected.hpp>

namespace lumra {

// The one result type of the project: a value or the module's error enum/record.
template <class T, class E>
using Result = tl::expected<T, E>;

using tl::unexpected;

}  // namespace lumra
