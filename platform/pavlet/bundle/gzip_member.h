// The one way the bundle's files are compressed, shared by the build-time
// generator and the Bundle constructor used in tests.
//
// A member is a fixed 10-byte header (1f 8b 08, no flags, mtime 0, XFL 2,
// OS 255), a raw deflate stream at level 9, then the CRC-32 and the length
// modulo 2^32, both little-endian. The deflate stream is therefore exactly
// bytes [10, size - 8). Depends on zlib only. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pavlet::server {

inline constexpr std::size_t kGzipHeaderSize = 10;
inline constexpr std::size_t kGzipTrailerSize = 8;

// The member for `content`; empty only when zlib could not allocate its state
// (an empty result is never a valid member).
std::string GzipMember(std::string_view content);

}  // namespace pavlet::server
