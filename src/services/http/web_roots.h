#pragma once

#include <string_view>

namespace lumra::services {

// The public web roots that TLS peers are checked against: the distribution's CA bundle
// as it was when the program was built, so a changed system store cannot widen trust.
extern const std::string_view kWebRootsPem;

}  // namespace lumra::services
