// The console manager: the one path by which the program writes to the
// console and the log file.
//
// Two streams:
//   - log lines (LOGF/DEBUGF/SILLYF, logger.h) go to the log writer, by
//     default standard error. A line is
//       [prefix]YYYY/MM/DD HH:MM:SS file.cpp:LINE message\n
//     with prefix "" (levelVerbose), "Debug " (levelDebug) or "Silly "
//     (levelSilly), the local date and time, and the call site. The message
//     is masked with the log filter; a line feed is added unless the message
//     ends with one. A line is printed only when its level is at most the
//     verbosity (levelSilent, the start value, prints nothing). Log-writer
//     failures are ignored: log lines are best-effort.
//   - raw output (Write, Writef, Output, the access log) goes to the output
//     writer, by default standard output, masked with the output filter.
//     Write failures are returned with a call stack.
// Every line and every raw write is one Write call on its writer, made under
// the manager's lock, so output from different threads never interleaves and
// the two streams are ordered as the calls took the lock. While the spinner
// runs, a log line stops it, prints, and starts it again; a raw write stops
// it for good.
//
// Questions (prompts.cpp) are put only in PrettyFormat and when interactive;
// in other formats the default answer is logged at levelSilly and returned,
// and when not interactive the question is printed and answered
// automatically. Readline holds the manager's lock while it waits, so log
// lines and writes from other threads wait for the answer. The hooks around
// reading run under that lock and must not write through the manager.
// Fixed errors of the questions are in errors.h.
//
// Thread-safety: logging, Write/Writef/Output, the human messages, the
// questions and SetOutput may be called from any thread. The setters
// (verbosity, format, flags, filters, hooks, clock) do not lock: call them
// during start-up, before output from other threads begins.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io/logger.h"
#include "platform/io/output/formatter.h"
#include "platform/io/sensitive_data_filter.h"
#include "platform/io/spinner.h"
#include "platform/io/streams.h"
#include "platform/util/errors/errors.h"

namespace pavlet::io {

class Manager final : public LoggerWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Hook = std::function<void()>;

  // Silent, PrettyFormat, interactive, no pre-answered confirmation; ends
  // with SetOutput(out, logOutput).
  Manager(std::shared_ptr<InputReader> in, std::shared_ptr<Writer> out, std::shared_ptr<Writer> logOutput);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces both writers (the spinner draws on `out`). When `out` is an
  // FdWriter the terminal flag follows isatty of its descriptor; for any
  // other writer (a tee to the log file) the flag keeps its value.
  void SetOutput(std::shared_ptr<Writer> out, std::shared_ptr<Writer> logOutput);

  void SetVerbosity(int level) { max_log_level_.store(level, std::memory_order_relaxed); }
  bool IsVerbose() const { return max_log_level_.load(std::memory_order_relaxed) > levelSilent; }

  void SetFormat(output::Format f) { format_ = f; }
  output::Format GetFormat() const { return format_; }
  void SetInteractive(bool on) { interactive_ = on; }
  bool GetInteractive() const { return interactive_; }
  void SetCommitChanges(bool on) { commit_changes_ = on; }
  bool GetCommitChanges() const { return commit_changes_; }
  void SetTTY(bool on) { tty_ = on; }
  bool IsTTY() const { return tty_; }
  void SetDisableSpinner(bool on) { disable_spinner_ = on; }
  bool IsSpinnerDisabled() const { return disable_spinner_; }
  // PromptPassword then reads the input as it is, terminal or not.
  void TestOnlySkipTTYChecks() { skip_tty_checks_ = true; }
  void OnReadline(Hook hook) { on_readline_ = std::move(hook); }
  void AfterReadline(Hook hook) { after_readline_ = std::move(hook); }
  void OnPromptPassword(Hook hook) { on_prompt_password_ = std::move(hook); }
  void AfterPromptPassword(Hook hook) { after_prompt_password_ = std::move(hook); }
  // Pins the time that log lines show.
  void TestOnlySetClock(Clock clock) { clock_ = std::move(clock); }

  // Logger
  bool LogEnabled(int level) const override {
    return level <= max_log_level_.load(std::memory_order_relaxed);
  }
  void LogAt(int level, SourceLoc at, std::string message) override;

  // Writer: the masked bytes in one call; the count is that of the masked
  // text as the writer reports it.
  Result<std::size_t> Write(std::string_view data) override;
  template <class... Args>
  Error Writef(fmt::format_string<Args...> f, Args&&... args) {
    auto n = Write(fmt::format(f, std::forward<Args>(args)...));
    return n ? Error() : n.error();
  }
  // Renders `result` in the current format and writes it. A result with no
  // form in that format (output::ErrUnsupportedFormat) prints nothing and
  // succeeds; other render errors and write errors are returned.
  Error Output(const output::Formatter& result);

  // Masking. Empty strings are ignored.
  void Hide(const std::vector<std::string>& secrets);
  void HideFromOut(const std::vector<std::string>& secrets);
  void HideFromLog(const std::vector<std::string>& secrets);

  // Human messages. In PrettyFormat they are written as raw output; in other
  // formats they become Silly log lines.
  Error Println(std::string_view message);
  Error Succeed(std::string_view message);
  Error Fail(std::string_view message);
  Error Warn(std::string_view message);
  // Runs the spinner with the message when the output is a terminal and the
  // spinner is enabled; otherwise writes the message as a line.
  Error Spin(std::string_view message);
  void StopSpin();

  // Questions. Every read or write failure is returned with a call stack.
  //
  // One line of input up to and including its line feed; end of input before
  // a line feed is an error ("EOF").
  Result<std::string> Readline();
  // "<message> [<default>]: ". A bare line feed gives the default; any other
  // answer is returned with surrounding white space trimmed.
  Result<std::string> Prompt(std::string_view message, std::string_view defaultValue);
  // "<message>: " until the answer is not empty; the answer trimmed. Fails
  // with ErrNoInput() outside PrettyFormat or when not interactive.
  Result<std::string> PromptLoop(std::string_view message);
  // "<message> [Y/n]: " (or "[y/N]: "): y/yes/n/no in any case, a bare line
  // feed for the default; anything else is refused and asked again.
  Result<bool> Confirm(std::string_view message, bool defaultValue);
  // "<message> [y]: " until the answer is y or yes in any case.
  Error MustConfirm(std::string_view message);
  // Confirm with the pre-answered commitChanges as default. A "no" fails with
  // ErrNoConfirm(), ErrNoConfirmQuiet() or ErrNoConfirmJSON() by format.
  Error CommitChanges(std::string_view message);
  Error MustCommitChanges(std::string_view message);
  // Up to three PromptLoop attempts to name one of `values` (quotes around
  // the answer are ignored). Fails for an empty list and after three misses.
  Result<std::string> PromptSelectOneOf(const std::vector<std::string>& values);
  // "<message>: " and a line read with echo off, returned with its line feed.
  // When the input is not a terminal, returns an empty text and no error.
  // Fails with ErrNoPasswordInput() outside PrettyFormat or when not
  // interactive. The terminal's attributes are restored on every way out.
  Result<std::string> PromptPassword(std::string_view message);
  // Runs `callback` with the current interactivity. When interactive, calls
  // are serialised and the spinner is stopped first, so the callback can ask
  // questions undisturbed. Returns the callback's error.
  Error WithInteractive(const std::function<Error(bool interactive)>& callback);

 private:
  // Stops a running spinner (unless disabled); true when it was running.
  bool pauseSpinner();
  Error humanMessage(std::string_view prefix, std::string_view message, int line);

  std::mutex lock_;
  std::shared_ptr<InputReader> in_;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<Writer> log_out_;
  Spinner spinner_;
  bool disable_spinner_ = false;
  std::atomic<int> max_log_level_{levelSilent};
  output::Format format_ = output::PrettyFormat;
  bool interactive_ = true;
  bool commit_changes_ = false;
  bool tty_ = false;
  bool skip_tty_checks_ = false;
  std::mutex with_interactive_lock_;
  SensitiveDataFilter out_filter_;
  SensitiveDataFilter log_filter_;
  Hook on_readline_, after_readline_, on_prompt_password_, after_prompt_password_;
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
};

std::shared_ptr<Manager> NewManager(std::shared_ptr<InputReader> in, std::shared_ptr<Writer> out,
                                    std::shared_ptr<Writer> logOutput);

}  // namespace pavlet::io
