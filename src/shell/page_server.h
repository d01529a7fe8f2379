#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumra/manifest/page_table.h"

namespace lumra::shell {

// The program's own page origin is the manifest's; the scheme is the part before "://".
using manifest::kPageOrigin;
inline constexpr std::string_view kPageScheme = kPageOrigin.substr(0, kPageOrigin.find("://"));

using manifest::PageResponse;

// Answers one request of the page scheme, given the full request address.
using PageResolver = std::function<PageResponse(std::string_view uri)>;

// An application page path ("index.html") as an address on the local origin; absolute
// addresses pass unchanged.
[[nodiscard]] std::string resolve_app_url(std::string_view url);

// Registers the page scheme on the context and marks it secure and local, so pages of
// other schemes can neither load nor link into it.
void register_page_scheme(WebKitWebContext* context, PageResolver resolver);

}  // namespace lumra::shell
