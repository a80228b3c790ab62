/*
 * Implements the console manager. Log lines pass a level check, are masked with the log filter,
 * and get a level prefix, the local time and the call site; each line then goes out in one Write
 * under the lock. Raw writes are masked with the output filter and go to the output writer under
 * that same lock. A log line pauses the spinner and restarts it, while a raw write stops it for
 * good. Human messages and Spin become raw output in PrettyFormat and Silly log lines in other
 * formats.
 */
#include "platform/io/manager.h"

#include <unistd.h>

#include <ctime>
#include <iterator>

#include "platform/io/output/errors.h"

namespace pavlet::io {
namespace {

// Indexed by level. Entry 0 is never read, because prefixOf clamps to levelVerbose..levelSilly.
constexpr std::string_view kPrefixes[] = {"", "", "Debug ", "Silly "};

// Clamping keeps any int inside the table: level 7 gives "Silly ", and level -1 gives "".
std::string_view prefixOf(int level) {
  if (level < levelVerbose) level = levelVerbose;
  if (level > levelSilly) level = levelSilly;
  return kPrefixes[level];
}

}  // namespace

Manager::Manager(std::shared_ptr<InputReader> in, std::shared_ptr<Writer> out,
                 std::shared_ptr<Writer> logOutput)
    : in_(std::move(in)) {
  SetOutput(std::move(out), std::move(logOutput));
}

Manager::~Manager() {
  spinner_.Stop();
}

std::shared_ptr<Manager> NewManager(std::shared_ptr<InputReader> in, std::shared_ptr<Writer> out,
                                    std::shared_ptr<Writer> logOutput) {
  return std::make_shared<Manager>(std::move(in), std::move(out), std::move(logOutput));
}

void Manager::SetOutput(std::shared_ptr<Writer> out, std::shared_ptr<Writer> logOutput) {
  std::lock_guard lock(lock_);
  spinner_.SetWriter(out);
  // Only the process's own stream can be a terminal; a tee to the log file
  // keeps what was found for standard output.
  if (auto* fd = dynamic_cast<FdWriter*>(out.get())) tty_ = ::isatty(fd->fd()) == 1;
  out_ = std::move(out);
  log_out_ = std::move(logOutput);
}

bool Manager::pauseSpinner() {
  if (disable_spinner_ || !spinner_.Active()) return false;
  spinner_.Stop();
  return true;
}

void Manager::LogAt(int level, SourceLoc at, std::string message) {
  // Checked again here because LogAt can be called directly, not only through the macros.
  if (!LogEnabled(level)) return;
  // Masking needs no lock (the filters are fixed before concurrent output).
  message = log_filter_.Mask(std::move(message));

  std::lock_guard lock(lock_);
  // clock_ can be replaced in tests, which fixes the timestamp.
  std::time_t now = std::chrono::system_clock::to_time_t(clock_());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  std::string line;
  line.reserve(48 + message.size());
  line += prefixOf(level);
  fmt::format_to(std::back_inserter(line), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{} ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, at.file ? at.file : "???",
                 at.line);
  line += message;
  // line always holds the timestamp, so back() has a character to read.
  if (line.back() != '\n') line.push_back('\n');

  // The spinner is restarted only if this line stopped it. A failed log write is ignored.
  bool resume = pauseSpinner();
  if (log_out_) (void)log_out_->Write(line);
  if (resume) spinner_.Start();
}

Result<std::size_t> Manager::Write(std::string_view data) {
  // Masking happens before the lock is taken, as in LogAt.
  std::string masked = out_filter_.Mask(std::string(data));
  std::lock_guard lock(lock_);
  // The spinner is stopped and not restarted, so it cannot draw over raw output.
  pauseSpinner();
  if (!out_) return pavlet::Fail(Errorf("no output writer"));
  auto n = out_->Write(masked);
  if (!n) return pavlet::Fail(n.error().WithStack());
  return n;
}

Error Manager::Output(const output::Formatter& result) {
  auto text = result.Render(format_);
  if (!text) {
    // A result with no form in this format prints nothing and counts as success.
    if (text.error().Is(output::ErrUnsupportedFormat())) return {};
    return text.error();
  }
  auto n = Write(*text);
  return n ? Error() : n.error();
}

void Manager::Hide(const std::vector<std::string>& secrets) {
  HideFromOut(secrets);
  HideFromLog(secrets);
}

void Manager::HideFromOut(const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) out_filter_.Add(s);
}

void Manager::HideFromLog(const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) log_filter_.Add(s);
}

// Lines logged from here name this file and the line of the call in it, not
// the caller's: the message's own origin is not known here.
Error Manager::humanMessage(std::string_view prefix, std::string_view message, int line) {
  if (format_ == output::PrettyFormat) return Writef("{}{}\n", prefix, message);
  // LogAt checks the level too; checking here also skips the fmt::format when the line would not
  // print.
  if (LogEnabled(levelSilly)) {
    LogAt(levelSilly, {__FILE_NAME__, line}, fmt::format("{}{}\n", prefix, message));
  }
  return {};
}

Error Manager::Println(std::string_view message) {
  return humanMessage("", message, __LINE__);
}
Error Manager::Succeed(std::string_view message) {
  return humanMessage("✓ ", message, __LINE__);
}
Error Manager::Fail(std::string_view message) {
  return humanMessage("✘ ", message, __LINE__);
}
Error Manager::Warn(std::string_view message) {
  return humanMessage("WARNING: ", message, __LINE__);
}

Error Manager::Spin(std::string_view message) {
  if (format_ != output::PrettyFormat) {
    SILLYF(*this, "Spin `{}`\n", message);
    return {};
  }
  // A spinner needs a terminal. Otherwise the message is written once as a plain line, masked by
  // Write.
  if (!tty_ || disable_spinner_) return Writef("{}\n", message);
  // The spinner draws on the output without going through Write, so mask here.
  spinner_.SetSuffix(out_filter_.Mask(fmt::format(" {}", message)));
  spinner_.Start();
  return {};
}

void Manager::StopSpin() {
  // Spin never starts the spinner while it is disabled, so there is nothing to stop.
  if (!disable_spinner_) spinner_.Stop();
}

}  // namespace pavlet::io
