// The console's questions: the prompt operations of Manager.
#include <algorithm>
#include <utility>

#include "platform/io/errors.h"
#include "platform/io/manager.h"
#include "platform/io/terminal.h"
#include "platform/util/errors/strings.h"

namespace pavlet::io {
namespace {

// Runs a hook on every way out of a scope.
class OnExit {
 public:
  // Holds a reference to the Manager's hook, so the hook object must outlive the guard; an empty
  // hook is skipped.
  explicit OnExit(const Manager::Hook& hook) : hook_(hook) {}
  ~OnExit() {
    // The hook also runs on early error returns, which keeps the before and after hooks paired
    // even when a read fails.
    if (hook_) hook_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  const Manager::Hook& hook_;
};

const char* yesNo(bool yes) {
  return yes ? "yes" : "no";
}

std::string trimmed(std::string_view s) {
  return std::string(TrimSpace(s));
}

}  // namespace

// A function-local static is built once and shared, so callers and tests can match it by identity
// with Is.
const Error& ErrNoInput() {
  static const Error err = Error::New("no input to prompt loop");
  return err;
}

const output::Error& ErrNoConfirm() {
  static const output::Error err("Changes aborted");
  return err;
}

const output::Error& ErrNoConfirmJSON() {
  static const output::Error err(
      "Changes aborted. --json must be used with --yes to skip user prompts and proceed with "
      "changes.");
  return err;
}

const output::Error& ErrNoConfirmQuiet() {
  static const output::Error err(
      "Changes aborted. --quiet must be used with --yes to skip user prompts and proceed with "
      "changes.");
  return err;
}

const output::Error& ErrNoPasswordInput() {
  static const output::Error err(
      "This command cannot be run in non-interactive mode as it requires a password.");
  return err;
}

Result<std::string> Manager::Readline() {
  // lock_ stays held for the whole blocking read; the tests show that log lines written meanwhile
  // wait until the answer arrives.
  std::lock_guard lock(lock_);
  if (on_readline_) on_readline_();
  OnExit after(after_readline_);
  // A missing reader fails only after the on hook has run, and the after hook still runs.
  if (!in_) return pavlet::Fail(Errorf("no input to read from"));
  return in_->ReadLine();
}

Result<std::string> Manager::Prompt(std::string_view message, std::string_view defaultValue) {
  // Formats other than pretty never read input; the question and the default go to the silly log
  // only.
  if (format_ != output::PrettyFormat) {
    SILLYF(*this, "{} [{}]: \nAutomatically selected {}\n", message, defaultValue, defaultValue);
    return std::string(defaultValue);
  }
  if (Error e = Writef("{} [{}]: ", message, defaultValue)) return pavlet::Fail(e);
  // Starts as a bare line feed so that non-interactive mode takes the default below; the line feed
  // written instead ends the prompt line.
  std::string answer = "\n";
  if (interactive_) {
    auto line = Readline();
    if (!line) return line;
    answer = std::move(*line);
  } else if (Error e = Writef("\n")) {
    return pavlet::Fail(e);
  }
  // Only a bare line feed takes the default: blanks are an answer (empty).
  if (answer == "\n") return std::string(defaultValue);
  // The typed line feed and surrounding blanks are dropped, so "  9000 \t\n" gives "9000".
  return trimmed(answer);
}

Result<std::string> Manager::PromptLoop(std::string_view message) {
  // Fails before writing anything, because it would otherwise loop with no way to get an answer.
  if (format_ != output::PrettyFormat || !interactive_) return pavlet::Fail(ErrNoInput());
  for (;;) {
    if (Error e = Writef("{}: ", message)) return pavlet::Fail(e);
    auto line = Readline();
    if (!line) return line;
    // Only a bare line feed asks again; "   \n" returns "" after trimming.
    if (*line != "\n") return trimmed(*line);
  }
}

Result<bool> Manager::Confirm(std::string_view message, bool defaultValue) {
  // The capital letter marks the default answer.
  std::string options = defaultValue ? "[Y/n]: " : "[y/N]: ";
  if (format_ != output::PrettyFormat) {
    SILLYF(*this, "{} {}\nAutomatically selected {}\n", message, options, yesNo(defaultValue));
    return defaultValue;
  }
  if (!interactive_) {
    // The note is appended to the question so it is written with it; the loop then writes a line
    // feed and returns the default on its first pass.
    options +=
        fmt::format("\nAutomatically selected {}, non-interactive mode enabled\n", yesNo(defaultValue));
  }
  for (;;) {
    if (Error e = Writef("{} {}", message, options)) return pavlet::Fail(e);
    std::string answer = "\n";
    if (interactive_) {
      auto line = Readline();
      if (!line) return pavlet::Fail(line.error());
      // Lowercased so "YES" matches, but not trimmed, so " y\n" fails and is asked again.
      answer = ToLower(*line);
    } else if (Error e = Writef("\n")) {
      return pavlet::Fail(e);
    }
    if (answer == "\n") return defaultValue;
    if (answer == "y\n" || answer == "yes\n") return true;
    if (answer == "n\n" || answer == "no\n") return false;
    // The loop ends only on a valid answer, end of input or a write error.
    Error e = Writef("\nInvalid input `{}`, please enter either `y` or `n`\n", trimmed(answer));
    if (e) return pavlet::Fail(e);
  }
}

Error Manager::MustConfirm(std::string_view message) {
  std::string options = "[y]: ";
  if (format_ != output::PrettyFormat) {
    SILLYF(*this, "{} {}\nAutomatically selected yes\n", message, options);
    return {};
  }
  if (!interactive_) options += "\nAutomatically selected yes, non-interactive mode enabled\n";
  for (;;) {
    if (Error e = Writef("{} {}", message, options)) return e;
    // When not interactive, "y\n" is written back as if typed and accepted at once.
    std::string answer = "y\n";
    if (interactive_) {
      auto line = Readline();
      if (!line) return line.error();
      answer = ToLower(*line);
    } else if (Error e = Writef("{}", answer)) {
      return e;
    }
    // Unlike Confirm, a bare line feed is refused, because there is no default to take.
    if (answer == "y\n" || answer == "yes\n") return {};
    Error e = Writef("\nInvalid input `{}`, please enter `y` to continue\n", trimmed(answer));
    if (e) return e;
  }
}

Error Manager::CommitChanges(std::string_view message) {
  // commit_changes_ is the default answer, so a bare line feed, non-interactive mode and
  // non-pretty formats all return it.
  auto yes = Confirm(message, commit_changes_);
  if (!yes) return yes.error();
  if (*yes) return {};
  // The refusal names the flag to use for the format; every format except pretty and quiet gets
  // the --json text.
  switch (format_) {
    case output::PrettyFormat:
      return ErrNoConfirm().AsError();
    case output::QuietFormat:
      return ErrNoConfirmQuiet().AsError();
    default:
      return ErrNoConfirmJSON().AsError();
  }
}

Error Manager::MustCommitChanges(std::string_view message) {
  return MustConfirm(message);
}

Result<std::string> Manager::PromptSelectOneOf(const std::vector<std::string>& values) {
  // An empty list fails before anything is shown.
  if (values.empty()) return pavlet::Fail(Errorf("at least 1 selection value expected, got 0"));
  std::string choices;
  for (const std::string& v : values) {
    if (!choices.empty()) choices += ", ";
    choices += Quote(v);
  }
  std::string message = "Please select one of " + choices;
  std::string answer;
  // Three attempts in all. Each goes through PromptLoop, so blank lines are asked again without
  // using up an attempt.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto line = PromptLoop(message);
    if (!line) return line;
    std::string_view a = *line;
    auto isQuote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
    while (!a.empty() && isQuote(a.front())) a.remove_prefix(1);
    while (!a.empty() && isQuote(a.back())) a.remove_suffix(1);
    answer = std::string(a);
    if (std::find(values.begin(), values.end(), answer) != values.end()) return answer;
    if (Error e = Println(fmt::format("{} is not a valid value", Quote(answer)))) {
      return pavlet::Fail(e);
    }
  }
  // The error quotes the last rejected answer after its quotes were stripped.
  return pavlet::Fail(Errorf("one of {} expected, got {}", choices, Quote(answer)));
}

Result<std::string> Manager::PromptPassword(std::string_view message) {
  // Refused before any hook runs or any text is written.
  if (format_ != output::PrettyFormat || !interactive_) {
    return pavlet::Fail(ErrNoPasswordInput().AsError());
  }
  if (on_prompt_password_) on_prompt_password_();
  OnExit after(after_prompt_password_);
  if (Error e = Writef("{}: ", message)) return pavlet::Fail(e);
  // With terminal checks skipped, the line is read as typed and echo is left alone.
  if (skip_tty_checks_) return Readline();

  // A missing reader is passed as descriptor -1.
  auto mode = PasswordMode::Enter(in_ ? in_->fd() : -1);
  if (!mode) return pavlet::Fail(mode.error());
  // Input redirected from a file or a pipe: there is no one to ask.
  if (!*mode) return std::string();
  auto line = Readline();
  // The terminal is restored before the read result is looked at, so a failed read still restores
  // it; a read error takes precedence over a restore error.
  Error restored = (*mode)->Restore();
  if (!line) return line;
  if (restored) return pavlet::Fail(restored);
  return line;
}

Error Manager::WithInteractive(const std::function<Error(bool interactive)>& callback) {
  // Non-interactive callers skip the lock and may run at the same time.
  if (!interactive_) return callback(false);
  std::lock_guard lock(with_interactive_lock_);
  // The spinner is stopped before an interactive callback, so its output does not mix with the
  // callback's.
  if (!disable_spinner_) spinner_.Stop();
  return callback(interactive_);
}

}  // namespace pavlet::io
