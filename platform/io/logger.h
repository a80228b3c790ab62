// The two narrow views of the console through which the rest of the program
// logs, and the macros that every log call site uses.
//
// Logger: levelled lines. LoggerWriter: that plus the raw Write of the
// console (the HTTP access log writes through it). Implementations must be
// safe to call from any thread; LogEnabled must be cheap (one comparison),
// because it runs for every line, printed or not.
//
// Call sites write
//   LOGF(log, "Listening on {}:{}", host, port);
// with fmt-style formats. The level check comes first, so a line that will
// not be printed formats nothing; the file's base name and the line number
// of the call site are captured at compile time.
#pragma once

#include <fmt/format.h>

#include <string>

#include "platform/util/errors/writer.h"

namespace pavlet::io {

// A line of level L is printed when L <= the logger's maximum level.
inline constexpr int levelSilent = 0;   // as the maximum: prints nothing
inline constexpr int levelVerbose = 1;  // normal lines, LOGF
inline constexpr int levelDebug = 2;    // DEBUGF, prefixed "Debug "
inline constexpr int levelSilly = 3;    // SILLYF, prefixed "Silly "

struct SourceLoc {
  const char* file;  // base name, no directories
  int line;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual bool LogEnabled(int level) const = 0;
  virtual void LogAt(int level, SourceLoc at, std::string message) = 0;
};

class LoggerWriter : public Logger, public Writer {};

}  // namespace pavlet::io

#define PAVLET_LOG_AT(logger, level, ...)                                             \
  do {                                                                                \
    auto&& pavlet_logger_ = (logger);                                                 \
    if (pavlet_logger_.LogEnabled(level)) {                                           \
      pavlet_logger_.LogAt((level), ::pavlet::io::SourceLoc{__FILE_NAME__, __LINE__}, \
                           ::fmt::format(__VA_ARGS__));                               \
    }                                                                                 \
  } while (false)

#define LOGF(logger, ...) PAVLET_LOG_AT((logger), ::pavlet::io::levelVerbose, __VA_ARGS__)
#define DEBUGF(logger, ...) PAVLET_LOG_AT((logger), ::pavlet::io::levelDebug, __VA_ARGS__)
#define SILLYF(logger, ...) PAVLET_LOG_AT((logger), ::pavlet::io::levelSilly, __VA_ARGS__)
