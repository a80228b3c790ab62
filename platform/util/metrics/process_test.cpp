/*
 * Checks both collectors against a fake proc tree written to a fresh temporary directory, with
 * figures chosen so each metric has a known value. A last test runs them against the running
 * process and checks only plausible bounds. The error cases spoil one file at a time and expect
 * the message to name that file.
 */
#include "platform/util/metrics/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace pavlet::metrics {
namespace {

// Makes a unique directory under PAVLET_TEST_TMP, or under /tmp when that is unset, creating the
// root first; mkdtemp replaces the XXXXXX.
std::string testDir() {
  const char* base = std::getenv("PAVLET_TEST_TMP");
  std::string root = base ? base : "/tmp";
  ::mkdir(root.c_str(), 0755);
  std::string tmpl = root + "/proc-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Maps each family name to the value of its one series, failing the test if Collect errs or if a
// family has other than exactly one series.
std::map<std::string, double> collect(const Collector& c) {
  std::vector<Family> fams;
  Error err = c.Collect(fams);
  EXPECT_FALSE(err) << err.Text();
  std::map<std::string, double> out;
  for (const Family& f : fams) {
    EXPECT_EQ(f.series.size(), 1u) << f.name;
    if (!f.series.empty()) out[f.name] = f.series[0].value;
  }
  return out;
}

// A made-up process: its command name holds ") (" to show that the fields
// are found after the last parenthesis.
struct FakeProc {
  // dir is declared before files, so it is initialised first and files can build on it.
  std::string dir = testDir();
  ProcFiles files{dir + "/self", dir + "/stat"};

  FakeProc() {
    ::mkdir((dir + "/self").c_str(), 0755);
    ::mkdir((dir + "/self/fd").c_str(), 0755);
    // Four empty files stand in for descriptors, so the open-fd count comes out as 4.
    for (const char* fd : {"0", "1", "2", "7"}) writeFile(dir + "/self/fd/" + fd, "");
    // Tick counts use the real tick rate so that the collector's division gives back whole
    // seconds; 3*tck/2 is exactly 1.5 s when the rate is even.
    long tck = ::sysconf(_SC_CLK_TCK);
    // utime 3 s, stime 1.5 s, 5 threads, started 20 s after boot, 64 MiB
    // virtual, 100 pages resident.
    writeFile(dir + "/self/stat",
              "42 (odd) (name) S 1 42 42 0 -1 4194560 100 0 0 0 " + std::to_string(3 * tck) +
                  " " + std::to_string(3 * tck / 2) + " 0 0 20 0 5 0 " +
                  std::to_string(20 * tck) + " 67108864 100 18446744073709551615\n");
    // A boot time of 1700000000 plus a start 20 s after boot gives a start time of 1700000020.
    writeFile(dir + "/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
    writeFile(dir + "/self/limits",
              "Limit                     Soft Limit           Hard Limit           Units     \n"
              "Max cpu time              unlimited            unlimited            seconds   \n"
              "Max open files            1024                 524288               files     \n"
              "Max address space         unlimited            unlimited            bytes     \n");
  }
};

TEST(ProcessCollector, ReadsTheProcFiles) {
  FakeProc p;
  auto got = collect(*NewProcessCollector(p.files));
  double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // CPU is 3 + 1.5 = 4.5 s; the open-files value is the soft limit 1024, not the hard 524288; the
  // unlimited address space becomes 2^64-1.
  std::map<std::string, double> want{
      {"process_cpu_seconds_total", 4.5},
      {"process_open_fds", 4},
      {"process_max_fds", 1024},
      {"process_virtual_memory_bytes", 67108864},
      {"process_virtual_memory_max_bytes", 18446744073709551615.0},
      {"process_resident_memory_bytes", 100 * page},
      {"process_start_time_seconds", 1700000020},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(collect(*NewRuntimeCollector(p.files)).at("pavlet_runtime_os_threads"), 5);
}

TEST(ProcessCollector, LimitedAddressSpaceIsTheSoftLimit) {
  FakeProc p;
  // The new limits file keeps Max open files readable and gives the address space a finite soft
  // limit, with unlimited only in the hard column.
  writeFile(p.dir + "/self/limits",
            "Max open files            1024                 524288               files     \n"
            "Max address space         4294967296           unlimited            bytes     \n");
  EXPECT_EQ(collect(*NewProcessCollector(p.files)).at("process_virtual_memory_max_bytes"),
            4294967296.0);
}

TEST(ProcessCollector, UnreadableFilesAreErrorsThatNameThem) {
  struct Case {
    const char* file;
    const char* contents;  // nullptr: removed
    const char* want;
  } cases[] = {
      {"/self/stat", nullptr, "open {dir}/self/stat: no such file or directory"},
      {"/self/stat", "42 (x) S 1 2", "{dir}/self/stat: unexpected contents"},
      {"/stat", "cpu 1 2 3\n", "{dir}/stat: no boot time"},
      {"/self/limits", "Max open files  lots\n",
       "{dir}/self/limits: no readable \"Max open files\" line"},
  };
  // Each case spoils one file of a fresh fake tree, and {dir} in the expected text becomes that
  // tree's directory. The contents given are too short for stat, lack a btime line, or hold a
  // limit that is not a number.
  for (const Case& c : cases) {
    FakeProc p;
    if (c.contents) {
      writeFile(p.dir + c.file, c.contents);
    } else {
      ::unlink((p.dir + c.file).c_str());
    }
    std::vector<Family> fams;
    Error err = NewProcessCollector(p.files)->Collect(fams);
    std::string want = c.want;
    want.replace(want.find("{dir}"), 5, p.dir);
    ASSERT_TRUE(err) << c.file;
    EXPECT_EQ(err.Text(), want);
  }
}

// On the real process only bounds are checked, since exact values vary; 3 descriptors allows for
// standard input, output and error.
TEST(ProcessCollector, ThisProcess) {
  auto got = collect(*NewProcessCollector());
  EXPECT_GE(got.at("process_open_fds"), 3);
  EXPECT_GT(got.at("process_resident_memory_bytes"), 0);
  EXPECT_GT(got.at("process_start_time_seconds"), 1.6e9);
  auto rt = collect(*NewRuntimeCollector());
  EXPECT_GE(rt.at("pavlet_runtime_os_threads"), 1);
  EXPECT_EQ(rt.size(), 4u);
}

}  // namespace
}  // namespace pavlet::metrics
