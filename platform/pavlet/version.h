// Build-stamped identity of this program. The build writes both values; the
// program never computes them.
#pragma once

namespace pavlet {
extern const char* const Version;     // product version, "3.2.1"
extern const char* const CommitHash;  // 40 lower-case hex digits of the source revision
}  // namespace pavlet
