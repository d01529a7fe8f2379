#pragma once

#include <nlohmann/json.hpp>

namespace lumra::shell {

// Key order of written records is part of what pages read, so every JSON value the
// shell hands around keeps insertion order.
using Json = nlohmann::ordered_json;

}  // namespace lumra::shell
