#pragma once

// How long a container's sealed inner header will be, worked out before its frames are
// sealed, so that the frames can be written where they belong at once. Private to the
// core.

#include <cstdint>
#include <string_view>

namespace lumra::core {

// Exact for a stored container of `file_size` bytes: every field but the digests is
// known before the first frame is sealed, and digests have a fixed length.
[[nodiscard]] std::uint64_t stored_sealed_header_length(std::string_view name,
                                                        std::string_view mime,
                                                        std::uint64_t file_size);

// The shortest a gzip container of `file_size` bytes can have: its header lists the frame
// sizes, which are known only once sealed, and is shortest when every frame is as short as
// a frame can be. Its frames can be written behind that much room, and moved up by what
// the header takes beyond it.
[[nodiscard]] std::uint64_t shortest_gzip_sealed_header_length(std::string_view name,
                                                               std::string_view mime,
                                                               std::uint64_t file_size);

}  // namespace lumra::core
