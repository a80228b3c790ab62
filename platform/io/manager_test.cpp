/*
 * Tests the console manager: log line layout and verbosity levels, masking of hidden strings on
 * the result and log streams, result and human-message output per format, and the spinner. It also
 * tests the fd-backed writer and the line reader beneath the manager. Most tests build a Console,
 * whose capture writers record every write the manager makes, with a fixed clock so timestamps are
 * known. Pipes, a pty and a directory fd give real file descriptors for the writer, terminal and
 * read-failure cases.
 */
#include "platform/io/manager.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <regex>
#include <thread>

#include "platform/io/output/errors.h"
#include "platform/io/output/table.h"
#include "platform/io/test_util.h"

namespace pavlet::io {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// 2026/12/14 10:24:21 in the local time zone, whatever it is.
std::chrono::system_clock::time_point fixedTime() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 10;
  tm.tm_min = 24;
  tm.tm_sec = 21;
  // -1 lets mktime decide whether daylight saving applies, so the wall-clock time comes out as set
  // in any zone.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

struct Console {
  std::shared_ptr<CaptureWriter> out = std::make_shared<CaptureWriter>();
  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  // Declared after out and log so both writers already exist when the manager is built from them.
  std::shared_ptr<Manager> m = NewManager(InputReader::FromString(""), out, log);

  explicit Console(int verbosity = levelSilly) {
    m->SetVerbosity(verbosity);
    m->TestOnlySetClock(fixedTime);
  }
};

TEST(ManagerLog, LineLayout) {
  Console c;
  // The log line records the source line of the LOGF call, which is the next line.
  int line = __LINE__ + 1;
  LOGF(*c.m, "Log {}", "Opened");
  EXPECT_THAT(c.log->Writes(),
              ElementsAre(fmt::format("2026/12/14 10:24:21 manager_test.cpp:{} Log Opened\n", line)));
  EXPECT_THAT(c.out->Writes(), IsEmpty());
}

TEST(ManagerLog, MessageEndingInLineFeedGetsNoSecondOne) {
  Console c;
  LOGF(*c.m, "done\n");
  LOGF(*c.m, "two\nlines");
  ASSERT_EQ(c.log->Writes().size(), 2u);
  EXPECT_THAT(c.log->Writes()[0], ::testing::EndsWith(" done\n"));
  EXPECT_THAT(c.log->Writes()[1], ::testing::EndsWith(" two\nlines\n"));
}

TEST(ManagerLog, LevelsAndPrefixesPerVerbosity) {
  // Indexed by verbosity, with one entry per line expected from LOGF, DEBUGF and SILLYF. Verbosity
  // 0 logs nothing at all, and each level above it adds one prefixed level.
  const std::vector<std::string> want[] = {
      {},
      {""},
      {"", "Debug "},
      {"", "Debug ", "Silly "},
  };
  for (int v = 0; v <= 3; ++v) {
    Console c(v);
    EXPECT_EQ(c.m->IsVerbose(), v > 0);
    LOGF(*c.m, "x");
    DEBUGF(*c.m, "x");
    SILLYF(*c.m, "x");
    std::vector<std::string> prefixes;
    // Keeps the text before the timestamp, which is the level prefix; it is empty for plain LOGF.
    for (const std::string& l : c.log->Writes()) prefixes.push_back(l.substr(0, l.find("2026/")));
    EXPECT_EQ(prefixes, want[v]) << "verbosity " << v;
  }
}

TEST(ManagerLog, DroppedLineFormatsNothing) {
  Console c(levelVerbose);
  int calls = 0;
  auto expensive = [&] { return ++calls; };
  // At verbose level DEBUGF lines are dropped before their arguments are evaluated, so the counter
  // stays 0; LOGF evaluates its argument once.
  DEBUGF(*c.m, "{}", expensive());
  EXPECT_EQ(calls, 0);
  LOGF(*c.m, "{}", expensive());
  EXPECT_EQ(calls, 1);
}

TEST(ManagerLog, WriterFailureIsIgnored) {
  Console c;
  // While the writer fails the line is lost; only the line written after the failure clears comes
  // through.
  c.log->FailWith(Error::New("disk full"));
  LOGF(*c.m, "lost");  // must neither crash nor throw
  c.log->FailWith({});
  LOGF(*c.m, "kept");
  ASSERT_EQ(c.log->Writes().size(), 1u);
  EXPECT_THAT(c.log->Writes()[0], HasSubstr("kept"));
}

TEST(ManagerLog, ConcurrentLinesStayWhole) {
  auto sink = std::make_shared<CaptureWriter>();
  auto m = NewManager(InputReader::FromString(""), sink, sink);
  m->SetVerbosity(levelVerbose);
  std::vector<std::thread> threads;
  // 16 threads each log 1000 lines of the same shape. Interleaving within a line would break the
  // regex match below, and the total must be 16 × 1000 = 16000.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 1000; ++i) {
        LOGF(*m, "thread {:02} line {:04} {}", t, i, std::string(40, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string all = sink->All();
  std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d manager_test\.cpp:\d+ thread \d\d line \d{4} x{40}\n)");
  std::size_t count = 0;
  for (std::size_t at = 0; at < all.size(); ++count) {
    std::size_t nl = all.find('\n', at);
    ASSERT_NE(nl, std::string::npos);
    std::string one = all.substr(at, nl + 1 - at);
    ASSERT_TRUE(std::regex_match(one, line)) << one;
    at = nl + 1;
  }
  EXPECT_EQ(count, 16000u);
}

TEST(ManagerMask, BothStreamsAndEachFilterAlone) {
  Console c;
  // Hide masks in both streams, HideFromOut only in results and HideFromLog only in the log; an
  // empty pattern changes nothing.
  c.m->Hide({"s3cret", ""});
  c.m->HideFromOut({"outonly"});
  c.m->HideFromLog({"logonly"});
  LOGF(*c.m, "pw=s3cret outonly logonly");
  auto n = c.m->Write("GET /?pw=s3cret outonly logonly s3cret\n");
  ASSERT_TRUE(n.has_value());
  // Each match becomes five asterisks whatever its length, so the six-letter s3cret shows as
  // *****; logonly stays because it is hidden only from the log.
  const std::string want_out = "GET /?pw=***** ***** logonly *****\n";
  EXPECT_EQ(*n, want_out.size());  // the count is that of the masked text
  EXPECT_THAT(c.out->Writes(), ElementsAre(want_out));
  ASSERT_EQ(c.log->Writes().size(), 1u);
  EXPECT_THAT(c.log->Writes()[0], ::testing::EndsWith(" pw=***** outonly *****\n"));
}

TEST(ManagerMask, EmptyHideChangesNothing) {
  Console c;
  c.m->Hide({""});
  c.m->HideFromOut({""});
  c.m->HideFromLog({""});
  ASSERT_TRUE(c.m->Write("a b\n").has_value());
  EXPECT_THAT(c.out->Writes(), ElementsAre("a b\n"));
}

TEST(SensitiveDataFilter, MasksEveryOccurrence) {
  SensitiveDataFilter f;
  EXPECT_EQ(f.Mask("untouched"), "untouched");
  f.Add("ab");
  f.Add("");
  // The pattern ab occurs three times and each match becomes five asterisks: abab turns into ten,
  // and xab into x plus five. a-b does not match.
  EXPECT_EQ(f.Mask("abab-xab-a-b"), "**********-x*****-a-b");
  EXPECT_EQ(f.Mask(""), "");
}

TEST(ManagerWrite, FailureComesBackWithItsText) {
  Console c;
  c.out->FailWith(Error::Plain("broken pipe"));
  auto n = c.m->Write("x");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "broken pipe");
  EXPECT_NE(n.error().Verbose(), "broken pipe");  // a call stack was attached
  // Writef reports the same failure as an Error rather than as a count.
  EXPECT_EQ(c.m->Writef("{}", 1).Text(), "broken pipe");
}

TEST(ManagerOutput, ErrorRecordInEachFormat) {
  struct Case {
    output::Format format;
    std::vector<std::string> want;
  };
  // Quiet expects no bytes, yet Output still returns no error: the record's ErrUnsupportedFormat
  // means nothing to print, not a failure.
  const Case cases[] = {
      {output::PrettyFormat, {"✘ boom\n"}},
      {output::JSONFormat, {"{\n  \"message\": \"boom\"\n}\n"}},
      {output::QuietFormat, {}},
  };
  for (const Case& k : cases) {
    Console c;
    c.m->SetFormat(k.format);
    EXPECT_FALSE(c.m->Output(output::Error("boom"))) << k.format;
    EXPECT_EQ(c.out->Writes(), k.want) << k.format;
  }
}

TEST(ManagerOutput, EmptyTableFailsInEveryFormat) {
  // An empty table is an error even in Quiet, unlike the unsupported-format case, and nothing is
  // written.
  for (output::Format f : {output::JSONFormat, output::PrettyFormat, output::QuietFormat}) {
    Console c;
    c.m->SetFormat(f);
    Error e = c.m->Output(output::NewTableFormatter());
    EXPECT_TRUE(e.Is(output::ErrEmptyTable())) << e.Text();
    EXPECT_THAT(c.out->Writes(), IsEmpty());
  }
}

TEST(ManagerOutput, WriteErrorIsReturned) {
  Console c;
  c.out->FailWith(Error::Plain("no space"));
  EXPECT_EQ(c.m->Output(output::Error("boom")).Text(), "no space");
}

TEST(ManagerHuman, PrettyWritesOthersLogAsSilly) {
  Console pretty;
  EXPECT_FALSE(pretty.m->Println("plain"));
  EXPECT_FALSE(pretty.m->Succeed("done"));
  EXPECT_FALSE(pretty.m->Fail("bad"));
  EXPECT_FALSE(pretty.m->Warn("careful"));
  EXPECT_FALSE(pretty.m->Spin("working"));  // not a terminal: a plain line
  EXPECT_THAT(pretty.out->Writes(),
              ElementsAre("plain\n", "✓ done\n", "✘ bad\n", "WARNING: careful\n", "working\n"));
  EXPECT_THAT(pretty.log->Writes(), IsEmpty());

  Console json;
  // In JSON the human messages leave the result stream alone and go to the log as Silly lines,
  // located in manager.cpp rather than at the caller.
  json.m->SetFormat(output::JSONFormat);
  EXPECT_FALSE(json.m->Succeed("done"));
  EXPECT_FALSE(json.m->Spin("working"));
  EXPECT_THAT(json.out->Writes(), IsEmpty());
  ASSERT_EQ(json.log->Writes().size(), 2u);
  std::regex own(R"(Silly 2026/12/14 10:24:21 manager\.cpp:\d+ ✓ done\n)");
  EXPECT_TRUE(std::regex_match(json.log->Writes()[0], own)) << json.log->Writes()[0];
  EXPECT_THAT(json.log->Writes()[1], ::testing::EndsWith(" Spin `working`\n"));

  Console quiet(levelDebug);  // Silly lines are not printed below verbosity 3
  quiet.m->SetFormat(output::QuietFormat);
  EXPECT_FALSE(quiet.m->Warn("careful"));
  // At debug verbosity those Silly lines are dropped, so the warning appears nowhere.
  EXPECT_THAT(quiet.log->Writes(), IsEmpty());
  EXPECT_THAT(quiet.out->Writes(), IsEmpty());
}

TEST(ManagerSpinner, DrawsOnATerminalAndStopsForOutput) {
  Console c;
  // Forces terminal behaviour on a capture writer so that the spinner draws frames.
  c.m->SetTTY(true);
  c.m->Hide({"hidden"});
  ASSERT_FALSE(c.m->Spin("loading hidden"));
  // Gives the spinner time to draw the two frames checked below.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  LOGF(*c.m, "meanwhile");                          // stops, prints, starts again
  ASSERT_TRUE(c.m->Write("result\n").has_value());  // stops for good
  std::size_t after = c.out->Writes().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(c.out->Writes().size(), after) << "spinner still drawing";

  std::string all = c.out->All();
  EXPECT_THAT(all, ::testing::StartsWith("\033[?25l"));  // cursor hidden first
  EXPECT_THAT(all, HasSubstr("⠋ loading *****"));
  EXPECT_THAT(all, HasSubstr("⠙ loading *****"));
  EXPECT_THAT(all, ::testing::EndsWith("\033[?25hresult\n"));  // shown again before output
  // Only the meanwhile line is logged; in pretty format Spin writes nothing to the log.
  EXPECT_EQ(c.log->Writes().size(), 1u);
}

TEST(ManagerSpinner, DisabledSpinnerPrintsALine) {
  Console c;
  c.m->SetTTY(true);
  // With the spinner disabled, Spin on a terminal prints its text once as a plain line, and
  // StopSpin adds nothing.
  c.m->SetDisableSpinner(true);
  ASSERT_FALSE(c.m->Spin("working"));
  c.m->StopSpin();
  EXPECT_THAT(c.out->Writes(), ElementsAre("working\n"));
}

TEST(Spinner, RestartRightAfterStopEndsTheOldRun) {
  auto out = std::make_shared<CaptureWriter>();
  // A 1 ms interval and 200 quick start/stop cycles give a new run many chances to overlap the
  // ending of the previous one.
  Spinner s(std::chrono::milliseconds(1));
  s.SetWriter(out);
  for (int i = 0; i < 200; ++i) {
    s.Start();
    s.Start();  // idempotent
    s.Stop();
    s.Stop();
  }
  s.Start();
  EXPECT_TRUE(s.Active());
  // The destructor stops and joins; a leftover thread would hang or crash here.
}

TEST(ManagerOutputWriter, TerminalFlagFollowsFdWriters) {
  Pipe p;
  auto m = NewManager(InputReader::FromString(""), std::make_shared<FdWriter>(p.write_fd),
                      std::make_shared<CaptureWriter>());
  // A pipe is not a terminal, so the flag starts false.
  EXPECT_FALSE(m->IsTTY());
  Pty pty;
  m->SetOutput(std::make_shared<FdWriter>(pty.slave), std::make_shared<CaptureWriter>());
  EXPECT_TRUE(m->IsTTY());
  // A tee is not a terminal itself: the flag found for the stream stays.
  m->SetOutput(std::make_shared<CaptureWriter>(), std::make_shared<CaptureWriter>());
  EXPECT_TRUE(m->IsTTY());
}

TEST(FdWriter, WritesEverythingToAPipe) {
  Pipe p;
  std::string big(1 << 20, 'z');  // far more than a pipe holds: partial writes
  // A different last byte shows that the tail arrived in place, not just that the length is right.
  big.back() = '!';
  std::string got;
  // Reading at the same time keeps the write from blocking once the pipe is full.
  std::thread reader([&] { got = ReadAll(p.read_fd); });
  FdWriter w(p.write_fd);
  EXPECT_EQ(w.fd(), p.write_fd);
  auto n = w.Write(big);
  // Closing the write end lets ReadAll see end of input and return.
  p.CloseWrite();
  reader.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, big.size());
  EXPECT_EQ(got, big);
}

TEST(FdWriter, ClosedPipeIsAnError) {
  // Without ignoring SIGPIPE, writing to a pipe with no reader would end the process instead of
  // failing with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe p;
  p.CloseRead();
  auto n = FdWriter(p.write_fd).Write("x");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "write: broken pipe");
  EXPECT_EQ(n.error().Errno(), EPIPE);
}

TEST(InputReader, LinesFromMemoryAndEndOfInput) {
  // The unterminated tail partial is never returned as a line. After two\n every read fails with
  // EOF, and a second call fails the same way.
  auto in = InputReader::FromString("one\n\ntwo\npartial");
  EXPECT_EQ(in->fd(), -1);
  EXPECT_EQ(in->ReadLine().value_or("?"), "one\n");
  EXPECT_EQ(in->ReadLine().value_or("?"), "\n");
  EXPECT_EQ(in->ReadLine().value_or("?"), "two\n");
  for (int i = 0; i < 2; ++i) {
    auto end = in->ReadLine();
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().Text(), "EOF");
  }
}

TEST(InputReader, LinesLongerThanTheBufferFromAPipe) {
  Pipe p;
  // The line runs 17 bytes past three full buffers, so it spans several refills and ends
  // mid-buffer.
  std::string long_line(3 * InputReader::kBufferSize + 17, 'a');
  std::string data = "short\n" + long_line + "\nlast\n";
  // Written from another thread because the data may exceed what the pipe holds before the reader
  // starts.
  std::thread writer([&] {
    (void)FdWriter(p.write_fd).Write(data);
    p.CloseWrite();
  });
  InputReader in(p.read_fd);
  EXPECT_EQ(in.ReadLine().value_or("?"), "short\n");
  EXPECT_EQ(in.ReadLine().value_or("?"), long_line + "\n");
  EXPECT_EQ(in.ReadLine().value_or("?"), "last\n");
  EXPECT_FALSE(in.ReadLine().has_value());
  writer.join();
}

TEST(InputReader, ReadFailureIsAnError) {
  int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  InputReader in(dir);  // read(2) of a directory fails with EISDIR
  auto line = in.ReadLine();
  ::close(dir);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().Errno(), EISDIR);
}

}  // namespace
}  // namespace pavlet::io
