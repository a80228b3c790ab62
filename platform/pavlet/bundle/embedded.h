// The console bundle as the build embedded it.
//
// The table is generated at build time from the front end's build output
// (frontend/dist) by gen/bundle_gen.cpp. Each file is stored as one gzip
// member with a fixed 10-byte header (no name, no extra field, mtime 0) and
// the usual 8-byte trailer, so the raw deflate stream is exactly the bytes
// [10, size - 8). Entries are sorted by path in byte order.
//
// Everything here is constant data; reading it from any thread is safe.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace pavlet::server {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated, e.g. "assets/main-D1YUBhr2.js"
  std::string_view gzip;  // the whole gzip member
  std::size_t size;       // length of the uncompressed content
};

// The generated table; empty only when the build embedded an empty folder.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace pavlet::server
