#pragma once

#include <string_view>

namespace lumra::services {

// The public web roots that TLS peers are checked against: Debian's Mozilla set as it was
// when the program was built, so a changed system store cannot widen trust, and neither can
// a local authority of the machine that built it.
extern const std::string_view kWebRootsPem;

}  // namespace lumra::services
