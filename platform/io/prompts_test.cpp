/*
 * Checks Manager's prompts against a scripted console. Asked builds a Manager over fixed input
 * with captured output and log, and each test compares the returned answer with the exact text
 * shown. Other tests use a pipe to show that log lines wait behind a blocked Readline, and threads
 * to show that WithInteractive runs one interactive callback at a time. A temporary file shows
 * that redirected password input gives empty text, and a pseudo-terminal shows that PromptPassword
 * turns only echo off and restores the attributes, even at end of input.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/io/errors.h"
#include "platform/io/manager.h"
#include "platform/io/test_util.h"
#include "platform/util/errors/strings.h"

namespace pavlet::io {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A console whose typed answers are `input`.
struct Asked {
  // Shared pointers let the test read the captured text after handing the writers to the Manager.
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  std::shared_ptr<Manager> m;

  explicit Asked(std::string input, bool interactive = true, output::Format format = output::PrettyFormat)
      : m(NewManager(InputReader::FromString(std::move(input)), out, log)) {
    m->SetInteractive(interactive);
    m->SetFormat(format);
    // Silly verbosity is set so that the log lines written for non-pretty formats are captured and
    // can be checked.
    m->SetVerbosity(levelSilly);
  }
  std::string Shown() const { return out->All(); }
};

TEST(Prompt, Answers) {
  struct Case {
    const char* input;
    bool interactive;
    std::string want;
    std::string shown;
  };
  // In the non-interactive case no input is read, and the shown text ends with the line feed
  // written in place of an answer.
  const Case cases[] = {
      {"\n", true, "8080", "Port [8080]: "},
      {"  9000 \t\n", true, "9000", "Port [8080]: "},
      {"   \n", true, "", "Port [8080]: "},  // blanks are an answer, not the default
      {"", false, "8080", "Port [8080]: \n"},
  };
  for (const Case& c : cases) {
    Asked a(c.input, c.interactive);
    auto got = a.m->Prompt("Port", "8080");
    ASSERT_TRUE(got.has_value()) << c.input << got.error().Text();
    EXPECT_EQ(*got, c.want) << Quote(c.input);
    EXPECT_EQ(a.Shown(), c.shown) << Quote(c.input);
  }
}

TEST(Prompt, OtherFormatsLogTheDefault) {
  // In JSON format the input is never read; out stays empty and the question goes to the log as a
  // single write.
  Asked a("never read\n", true, output::JSONFormat);
  EXPECT_EQ(a.m->Prompt("Port", "8080").value_or("?"), "8080");
  EXPECT_THAT(a.out->Writes(), IsEmpty());
  ASSERT_EQ(a.log->Writes().size(), 1u);
  // The log line carries its level, the source file and a line number before the question.
  EXPECT_THAT(a.log->Writes()[0], ::testing::MatchesRegex("Silly .* prompts\\.cpp:[0-9]+ Port \\[8080\\]: \n"
                                                          "Automatically selected 8080\n"));
}

TEST(Prompt, EndOfInputIsAnError) {
  // Text without a line feed is not returned as a partial answer; the read reports "EOF".
  Asked a("no line feed");
  auto got = a.m->Prompt("Port", "8080");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "EOF");
}

TEST(Confirm, Answers) {
  struct Case {
    const char* input;
    bool defaultValue;
    bool want;
    const char* refused;  // the first answer, as the refusal quotes it; null when accepted
  };
  // In the refused cases the first answer is rejected and the second decides. The refusal quotes
  // the answer lowercased and trimmed, so "Maybe" shows as "maybe" and " y" as "y".
  const Case cases[] = {
      {"YES\n", false, true, nullptr},      {"y\n", false, true, nullptr},   {"No\n", true, false, nullptr},
      {"n\n", true, false, nullptr},        {"\n", true, true, nullptr},     {"\n", false, false, nullptr},
      {"Maybe\nn\n", true, false, "maybe"}, {" y\nyes\n", false, true, "y"},
  };
  for (const Case& c : cases) {
    Asked a(c.input);
    auto got = a.m->Confirm("Apply?", c.defaultValue);
    ASSERT_TRUE(got.has_value()) << Quote(c.input);
    EXPECT_EQ(*got, c.want) << Quote(c.input);
    std::string question = c.defaultValue ? "Apply? [Y/n]: " : "Apply? [y/N]: ";
    std::string shown = question;
    if (c.refused) {
      shown += fmt::format("\nInvalid input `{}`, please enter either `y` or `n`\n", c.refused);
      shown += question;
    }
    EXPECT_EQ(a.Shown(), shown) << Quote(c.input);
  }
}

TEST(Confirm, NotInteractiveAndOtherFormats) {
  Asked quiet("", false);
  EXPECT_EQ(quiet.m->Confirm("Apply?", true).value_or(false), true);
  // The note is appended to the question, then the line feed written for the missing answer
  // follows, which gives two line feeds at the end.
  EXPECT_EQ(quiet.Shown(), "Apply? [Y/n]: \nAutomatically selected yes, non-interactive mode enabled\n\n");

  Asked json("", true, output::JSONFormat);
  EXPECT_EQ(json.m->Confirm("Apply?", false).value_or(true), false);
  EXPECT_THAT(json.out->Writes(), IsEmpty());
  ASSERT_EQ(json.log->Writes().size(), 1u);
  // EndsWith skips the log prefix in front of the question.
  EXPECT_THAT(json.log->Writes()[0], EndsWith(" Apply? [y/N]: \nAutomatically selected no\n"));
}

TEST(MustConfirm, OnlyYesGoesOn) {
  // "no" is refused, the empty line is refused with empty quotes, and "YeS" is accepted after
  // lowercasing.
  Asked a("no\n\nYeS\n");
  // An Error tests false when it is empty, so EXPECT_FALSE means the call succeeded.
  EXPECT_FALSE(a.m->MustConfirm("Wipe?"));
  EXPECT_EQ(a.Shown(),
            "Wipe? [y]: \nInvalid input `no`, please enter `y` to continue\n"
            "Wipe? [y]: \nInvalid input ``, please enter `y` to continue\n"
            "Wipe? [y]: ");

  Asked auto_yes("", false);
  EXPECT_FALSE(auto_yes.m->MustConfirm("Wipe?"));
  // Non-interactive mode writes "y\n" itself as the answer.
  EXPECT_EQ(auto_yes.Shown(), "Wipe? [y]: \nAutomatically selected yes, non-interactive mode enabled\ny\n");

  Asked eof("nope\n");
  // "nope" is refused, and then the input ends, so the read error comes back through
  // MustCommitChanges.
  EXPECT_EQ(eof.m->MustCommitChanges("Wipe?").Text(), "EOF");
}

TEST(CommitChanges, PreAnsweredYesWhenNotInteractive) {
  Asked a("", false);
  // A pre-set yes becomes Confirm's default, which non-interactive mode takes.
  a.m->SetCommitChanges(true);
  EXPECT_FALSE(a.m->CommitChanges("Save?"));
  EXPECT_EQ(a.Shown(), "Save? [Y/n]: \nAutomatically selected yes, non-interactive mode enabled\n\n");
}

TEST(CommitChanges, NoGivesTheErrorOfTheFormat) {
  struct Case {
    output::Format format;
    const output::Error& want;
  };
  const Case cases[] = {
      {output::PrettyFormat, ErrNoConfirm()},
      {output::QuietFormat, ErrNoConfirmQuiet()},
      {output::JSONFormat, ErrNoConfirmJSON()},
  };
  for (const Case& c : cases) {
    // Without SetCommitChanges the default answer is no, so every format returns its own refusal
    // error.
    Asked a("", false, c.format);
    Error e = a.m->CommitChanges("Save?");
    EXPECT_TRUE(e.Is(c.want.AsError())) << e.Text();
  }
  // A typed "n" in the pretty format gives the plain refusal.
  Asked typed("n\n");
  EXPECT_TRUE(typed.m->CommitChanges("Save?").Is(ErrNoConfirm().AsError()));
}

TEST(FixedErrors, Texts) {
  EXPECT_EQ(ErrNoInput().Text(), "no input to prompt loop");
  // Error::New records a call stack, so the verbose text has more than the message.
  EXPECT_NE(ErrNoInput().Verbose(), ErrNoInput().Text());  // it has a call stack
  EXPECT_EQ(ErrNoConfirm().Message, "Changes aborted");
  EXPECT_EQ(ErrNoConfirmJSON().Message,
            "Changes aborted. --json must be used with --yes to skip user prompts and proceed "
            "with changes.");
  EXPECT_EQ(ErrNoConfirmQuiet().Message,
            "Changes aborted. --quiet must be used with --yes to skip user prompts and proceed "
            "with changes.");
  EXPECT_EQ(ErrNoPasswordInput().AsError().Text(),
            "This command cannot be run in non-interactive mode as it requires a password.");
}

TEST(PromptLoop, AsksUntilAnswered) {
  // Each blank line is asked again; the typed lines feed the reader only, so the three prompts
  // appear with nothing between them.
  Asked a("\n\n  blue  \n");
  EXPECT_EQ(a.m->PromptLoop("Colour").value_or("?"), "blue");
  EXPECT_EQ(a.Shown(), "Colour: Colour: Colour: ");

  Asked not_interactive("x\n", false);
  Asked quiet("x\n", true, output::QuietFormat);
  // Both are refused before anything is written.
  for (Asked* none : {&not_interactive, &quiet}) {
    auto got = none->m->PromptLoop("Colour");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrNoInput()));
    EXPECT_EQ(none->Shown(), "");
  }
}

TEST(PromptSelectOneOf, PicksAfterStrippingQuotes) {
  Asked a("'dev'\n");
  EXPECT_EQ(a.m->PromptSelectOneOf({"dev", "prod"}).value_or("?"), "dev");
  EXPECT_EQ(a.Shown(), "Please select one of \"dev\", \"prod\": ");
}

TEST(PromptSelectOneOf, GivesUpAfterThreeMisses) {
  // Each miss is reported with its quotes stripped; after the third, "prod" on the fourth line is
  // never read.
  Asked a("a\n\"b\"\n`c`\nprod\n");
  auto got = a.m->PromptSelectOneOf({"dev", "prod"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "one of \"dev\", \"prod\" expected, got \"c\"");
  const std::string ask = "Please select one of \"dev\", \"prod\": ";
  EXPECT_EQ(a.Shown(), ask + "\"a\" is not a valid value\n" + ask + "\"b\" is not a valid value\n" + ask +
                           "\"c\" is not a valid value\n");
}

TEST(PromptSelectOneOf, EmptyListAndNoInput) {
  Asked a("dev\n");
  EXPECT_EQ(a.m->PromptSelectOneOf({}).error().Text(), "at least 1 selection value expected, got 0");
  Asked none("dev\n", false);
  // PromptLoop's refusal passes through unchanged.
  EXPECT_TRUE(none.m->PromptSelectOneOf({"dev"}).error().Is(ErrNoInput()));
}

TEST(Readline, HooksRunAroundEachRead) {
  Asked a("one\n");
  std::vector<std::string> calls;
  a.m->OnReadline([&] { calls.push_back("on"); });
  a.m->AfterReadline([&] { calls.push_back("after"); });
  EXPECT_EQ(a.m->Readline().value_or("?"), "one\n");
  // The second read finds no input, yet both hooks still run.
  EXPECT_FALSE(a.m->Readline().has_value());  // end of input: the hooks still pair up
  EXPECT_THAT(calls, ElementsAre("on", "after", "on", "after"));
}

TEST(Readline, LogLinesWaitForTheAnswer) {
  Pipe p;
  auto log = std::make_shared<CaptureWriter>();
  // The pipe gives a reader that blocks until the test writes.
  auto m = NewManager(std::make_shared<InputReader>(p.read_fd), std::make_shared<CaptureWriter>(), log);
  // Verbose level lets the LOGF line through, so the log really is written.
  m->SetVerbosity(levelVerbose);
  std::promise<void> reading;
  // The hook runs under lock_, so once it fires the reader is known to hold the lock.
  m->OnReadline([&] { reading.set_value(); });

  auto answer = std::async(std::launch::async, [&] { return m->Readline(); });
  reading.get_future().wait();  // the reader holds the lock now
  std::atomic<bool> logged{false};
  std::thread logger([&] {
    LOGF(*m, "while {} waits", "Readline");
    logged = true;
  });
  // If the log line did not wait for the lock, the logger would normally have finished within this
  // pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(logged) << "a log line went past a waiting Readline";

  // Typing the answer ends the read and frees the lock, and the logger can then write.
  ASSERT_TRUE(FdWriter(p.write_fd).Write("typed\n").has_value());
  EXPECT_EQ(answer.get().value_or("?"), "typed\n");
  logger.join();
  ASSERT_EQ(log->Writes().size(), 1u);
  EXPECT_THAT(log->Writes()[0], EndsWith(" while Readline waits\n"));
}

TEST(WithInteractive, SerialisesInteractiveCallers) {
  Asked quiet("", false);
  bool seen = true;
  // Non-interactive mode passes false and returns the callback's error as it is.
  Error e = quiet.m->WithInteractive([&](bool on) {
    seen = on;
    return Error::Plain("from callback");
  });
  EXPECT_EQ(e.Text(), "from callback");
  EXPECT_FALSE(seen);

  Asked a("");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  // Four threads making 50 calls each; the inside counter records any moment when two callbacks
  // run at once.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        (void)a.m->WithInteractive([&](bool on) {
          EXPECT_TRUE(on);
          if (++inside > 1) overlapped = true;
          std::this_thread::yield();
          --inside;
          return Error();
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped);
}

TEST(PromptPassword, RefusedWhereNoOneCanType) {
  Asked not_interactive("pw\n", false);
  Asked json("pw\n", true, output::JSONFormat);
  for (Asked* a : {&not_interactive, &json}) {
    auto got = a->m->PromptPassword("Password");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrNoPasswordInput().AsError()));
    EXPECT_EQ(a->Shown(), "");
  }
}

TEST(PromptPassword, SkippedTerminalChecksReadTheInput) {
  Asked a("hunter2\n");
  a.m->TestOnlySkipTTYChecks();
  std::vector<std::string> calls;
  a.m->OnPromptPassword([&] { calls.push_back("on"); });
  a.m->AfterPromptPassword([&] { calls.push_back("after"); });
  EXPECT_EQ(a.m->PromptPassword("Password").value_or("?"), "hunter2\n");
  EXPECT_EQ(a.Shown(), "Password: ");
  EXPECT_FALSE(a.m->PromptPassword("Password").has_value());  // end of input
  EXPECT_THAT(calls, ElementsAre("on", "after", "on", "after"));
}

TEST(PromptPassword, InputFromAFileGivesEmptyText) {
  char path[] = "/tmp/pavlet-password-XXXXXX";
  // unlink leaves the open descriptor working and lets the file vanish when it is closed.
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_TRUE(FdWriter(fd).Write("secret\n").has_value());
  ::lseek(fd, 0, SEEK_SET);
  auto out = std::make_shared<CaptureWriter>();
  auto m = NewManager(std::make_shared<InputReader>(fd), out, std::make_shared<CaptureWriter>());
  auto got = m->PromptPassword("Password");
  ::close(fd);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // A file is not a terminal, so PromptPassword returns empty text without reading "secret".
  EXPECT_EQ(*got, "");
  EXPECT_EQ(out->All(), "Password: ");
}

// Waits until the terminal's echo flag is `on`; false after two seconds.
bool waitForEcho(int fd, bool on) {
  for (int i = 0; i < 200; ++i) {
    termios t{};
    // Polls because the reader thread changes the mode at a time the test cannot see.
    if (::tcgetattr(fd, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// What the terminal echoed back to its master side within `ms`.
std::string echoed(int master, int ms) {
  std::string got;
  pollfd pfd{master, POLLIN, 0};
  char buf[256];
  while (::poll(&pfd, 1, ms) == 1) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    // After the first data arrives the wait is cut to 50 ms, so collection stops soon after the
    // output stops.
    ms = 50;
  }
  return got;
}

bool sameAttributes(const termios& a, const termios& b) {
  // Compares only the four flag words, not control characters or speeds.
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag;
}

TEST(PromptPassword, TerminalEchoIsOffWhileReading) {
  Pty pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  // The pseudo-terminal starts with echo on, so echo seen off later comes from PromptPassword.
  ASSERT_TRUE(before.c_lflag & ECHO);
  auto out = std::make_shared<CaptureWriter>();
  auto m = NewManager(std::make_shared<InputReader>(pty.slave), out, std::make_shared<CaptureWriter>());

  auto answer = std::async(std::launch::async, [&] { return m->PromptPassword("Password"); });
  // No ASSERT before the answer is typed: the reader would wait forever.
  EXPECT_TRUE(waitForEcho(pty.slave, false));
  termios during{};
  EXPECT_EQ(::tcgetattr(pty.slave, &during), 0);
  // Only echo is turned off: line editing, signals, newline echo and carriage-return mapping all
  // stay on.
  EXPECT_TRUE(during.c_lflag & ICANON);
  EXPECT_TRUE(during.c_lflag & ISIG);
  EXPECT_TRUE(during.c_lflag & ECHONL);
  EXPECT_TRUE(during.c_iflag & ICRNL);

  // ICRNL turns the carriage return into a line feed, so the answer ends in "\n".
  ASSERT_EQ(::write(pty.master, "s3cret\r", 7), 7);  // Enter sends a carriage return
  auto got = answer.get();
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "s3cret\n");
  EXPECT_EQ(out->All(), "Password: ");
  std::string echo = echoed(pty.master, 500);
  EXPECT_THAT(echo, Not(HasSubstr("s3cret")));
  // ECHONL still echoes the line feed while the typed text stays hidden.
  EXPECT_THAT(echo, HasSubstr("\n"));  // the line feed is still shown

  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  // The attributes after the prompt match those from before it.
  EXPECT_TRUE(sameAttributes(before, after));
}

TEST(PromptPassword, TerminalIsRestoredWhenTheReadFails) {
  Pty pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.slave, &before), 0);
  auto m = NewManager(std::make_shared<InputReader>(pty.slave), std::make_shared<CaptureWriter>(),
                      std::make_shared<CaptureWriter>());
  bool after_hook = false;
  m->AfterPromptPassword([&] { after_hook = true; });

  auto answer = std::async(std::launch::async, [&] { return m->PromptPassword("Password"); });
  EXPECT_TRUE(waitForEcho(pty.slave, false));
  // In canonical mode this ends the read with no data, which the reader reports as "EOF".
  ASSERT_EQ(::write(pty.master, "\x04", 1), 1);  // end of file typed on an empty line
  auto got = answer.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "EOF");
  // The after hook and the terminal restore both happen even though the read failed.
  EXPECT_TRUE(after_hook);
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.slave, &after), 0);
  EXPECT_TRUE(sameAttributes(before, after));
}

}  // namespace
}  // namespace pavlet::io
