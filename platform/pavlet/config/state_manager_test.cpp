/*
 * Tests StateManager, mostly against an in-memory filesystem. The tests cover the exact saved
 * bytes, reload outcomes, lookups, handler and write failures, and concurrent transactions. A last
 * test kills a writing child process on the real filesystem and checks that the file always
 * reloads. Cluster builds a minimal record that passes validation, and Append builds a handler
 * that adds one record to the current list.
 */
#include "platform/pavlet/config/state_manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/pavlet/config/state_file.h"

namespace pavlet::config {
namespace {

// The exact text the state file must hold after the one-cluster transaction below; also reused as
// a starting file.
const char kWorkedExample[] =
    "version = 1\n"
    "\n"
    "cluster \"c1\" {\n"
    "  name              = \"Local\"\n"
    "  description       = \"\"\n"
    "  hostname          = \"127.0.0.1\"\n"
    "  port              = 3306\n"
    "  profile           = \"DEVELOPMENT\"\n"
    "  websocket         = false\n"
    "  websocketSSL      = false\n"
    "  kerberosAutologin = false\n"
    "\n"
    "  monitoring {\n"
    "    isLocal                = true\n"
    "    reuseCredentials       = true\n"
    "    monitoringDatabaseName = \"metrics\"\n"
    "    monitoringClusterName  = \"zorbel_cluster\"\n"
    "  }\n"
    "}\n";

// Hostname and port are filled in, and the name defaults to "n", because a record with an empty
// name fails validation.
ClusterInfo Cluster(std::string id, std::string name = "n") {
  ClusterInfo c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Hostname = "127.0.0.1";
  c.Port = 3306;
  return c;
}

TransactionHandler Append(ClusterInfo c) {
  return [c](const ClusterList& cur) -> Result<ClusterList> {
    // Copies the current list, since a handler must not change the list it receives.
    ClusterList next = cur;
    next.push_back(c);
    return next;
  };
}

struct StateManagerTest : ::testing::Test {
  void SetUp() override { ASSERT_FALSE(fs.MkdirAll("/var/lib/zorbel-pavlet")); }
  MemFs fs;
  const std::string path = "/var/lib/zorbel-pavlet/pavlet.hcl";
};

TEST_F(StateManagerTest, WorkedExampleByteForByte) {
  ASSERT_FALSE(fs.WriteFile(path, "version = 1\n"));
  StateManager sm;
  sm.LinkToDisk(&fs, path);
  ASSERT_FALSE(sm.Reload());
  ClusterInfo c = Cluster("c1", "Local");
  c.Profile = "DEVELOPMENT";
  auto m = std::make_shared<MonitoringInfo>();
  m->IsLocal = true;
  m->ReuseCredentials = true;
  m->MonitoringDatabaseName = "metrics";
  m->MonitoringClusterName = "zorbel_cluster";
  c.Monitoring = m;
  ASSERT_FALSE(sm.Transaction(Append(c)));
  EXPECT_EQ(*fs.ReadFile(path), kWorkedExample);
  // Saving is expected to leave the file with mode 0640.
  EXPECT_EQ(fs.Stat(path)->mode, 0640u);

  // And it loads back to the same record.
  StateManager again;
  again.LinkToDisk(&fs, path);
  ASSERT_FALSE(again.Reload());
  ASSERT_EQ(again.Read()->size(), 1u);
  EXPECT_TRUE(SameCluster(again.Read()->at(0), c));
}

TEST_F(StateManagerTest, ReloadCases) {
  struct Case {
    std::string file;
    std::string err;
    std::size_t count;
  } cases[] = {
      {"version = 1\n", "", 0},
      {"", "", 0},
      {"cluster \"c1\" {\n name = \"a\"\n hostname = \"h\"\n}\ncluster \"c1\" {\n name = \"b\"\n hostname = \"h\"\n}\n", "", 2},
      {"cluster \"c1\" {\n name = \"a\"\n hostname = \"h\"\n}\ncluster \"c2\" {\n name = \"\"\n hostname = \"h\"\n}\n",
       "the cluster name cannot be empty", 0},
      {"cluster \"c1\" {\n name = \"a\n}\n", "invalid HCL: At ", 0},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(fs.WriteFile(path, c.file));
    StateManager sm;
    // Runs before LinkToDisk, so it changes memory only and the file stays as the case wrote it.
    ASSERT_FALSE(sm.Transaction(Append(Cluster("before"))));
    sm.LinkToDisk(&fs, path);
    Error e = sm.Reload();
    if (c.err.empty()) {
      ASSERT_FALSE(e) << c.file << e.Text();
      // A successful reload replaces the "before" cluster with the file's list.
      EXPECT_EQ(sm.Read()->size(), c.count);
    } else {
      EXPECT_THAT(e.Text(), ::testing::StartsWith(c.err)) << c.file;
      // A failed reload keeps the list it had.
      ASSERT_EQ(sm.Read()->size(), 1u);
      EXPECT_EQ(sm.Read()->at(0).ID, "before");
    }
  }
}

TEST_F(StateManagerTest, DuplicatesAndLookup) {
  ASSERT_FALSE(fs.WriteFile(path,
                            "cluster \"c1\" {\n name = \"first\"\n hostname = \"h\"\n}\n"
                            "cluster \"c1\" {\n name = \"second\"\n hostname = \"h\"\n}\n"));
  StateManager sm;
  sm.LinkToDisk(&fs, path);
  ASSERT_FALSE(sm.Reload());
  // Lookup returns the first of two records with the same ID, and a different case finds nothing.
  EXPECT_EQ(sm.GetClusterInfo("c1")->Name, "first");
  EXPECT_EQ(sm.GetClusterInfo("C1").error().Text(), "could not find cluster with clusterID C1");
}

TEST_F(StateManagerTest, ReloadNeedsALink) {
  StateManager sm;
  // Reload needs a link first, and a fresh manager starts with no clusters.
  EXPECT_EQ(sm.Reload().Text(), "no disk location known, call LinkToDisk first");
  EXPECT_EQ(StateManager().GetClusterInfo("x").error().Text(), "could not find cluster with clusterID x");
}

TEST_F(StateManagerTest, UnlinkedTransactionChangesMemoryOnly) {
  StateManager sm;
  ASSERT_FALSE(sm.Transaction(Append(Cluster("a"))));
  EXPECT_EQ(sm.Read()->size(), 1u);
  // Without a link, a transaction never creates the file.
  EXPECT_FALSE(fs.Stat(path));
}

TEST_F(StateManagerTest, FailingHandlerChangesNothing) {
  ASSERT_FALSE(fs.WriteFile(path, "version = 1\n"));
  StateManager sm;
  sm.LinkToDisk(&fs, path);
  ASSERT_FALSE(sm.Reload());
  ASSERT_FALSE(sm.Transaction(Append(Cluster("a"))));
  std::string before = *fs.ReadFile(path);
  ClusterSnapshot snap = sm.Read();
  Error e = sm.Transaction([](const ClusterList&) -> Result<ClusterList> { return Fail(Errorf("nope")); });
  EXPECT_EQ(e.Text(), "nope");
  // Compares pointers: the very same snapshot is still installed, not merely an equal one.
  EXPECT_EQ(sm.Read(), snap);
  EXPECT_EQ(*fs.ReadFile(path), before);
}

TEST_F(StateManagerTest, FailingWriteKeepsMemoryAndOldFile) {
  ASSERT_FALSE(fs.WriteFile(path, "version = 1\n"));
  StateManager sm;
  sm.LinkToDisk(&fs, path);
  ASSERT_FALSE(sm.Reload());
  // A read-only directory is enough to fail the save, while the old file stays readable.
  ASSERT_FALSE(fs.Chmod("/var/lib/zorbel-pavlet", 0555));  // directory not writable
  Error e = sm.Transaction(Append(Cluster("a")));
  EXPECT_THAT(e.Text(), ::testing::HasSubstr("permission denied"));
  // The appended cluster stays in memory although its write failed.
  EXPECT_EQ(sm.Read()->size(), 1u);
  EXPECT_EQ(*fs.ReadFile(path), "version = 1\n");
  ASSERT_FALSE(fs.Chmod("/var/lib/zorbel-pavlet", 0755));
  // A later successful write persists both.
  ASSERT_FALSE(sm.Transaction(Append(Cluster("b"))));
  StateManager again;
  again.LinkToDisk(&fs, path);
  ASSERT_FALSE(again.Reload());
  EXPECT_EQ(again.Read()->size(), 2u);
}

TEST_F(StateManagerTest, DeletingTheLastClusterLeavesTheHeader) {
  ASSERT_FALSE(fs.WriteFile(path, kWorkedExample));
  StateManager sm;
  sm.LinkToDisk(&fs, path);
  ASSERT_FALSE(sm.Reload());
  ASSERT_FALSE(sm.Transaction([](const ClusterList&) -> Result<ClusterList> { return ClusterList{}; }));
  // An empty list still writes the version header, so the file reloads.
  EXPECT_EQ(*fs.ReadFile(path), "version = 1\n\n\n");
}

TEST_F(StateManagerTest, ConcurrentTransactionsLoseNothing) {
  ASSERT_FALSE(fs.WriteFile(path, "version = 1\n"));
  StateManager sm;
  sm.LinkToDisk(&fs, path);
  ASSERT_FALSE(sm.Reload());
  // 16 threads times 25 appends is 400 transactions; since each holds tx_mu_ from handler through
  // write, all 400 must be in memory and in the file.
  constexpr int kThreads = 16, kEach = 25;
  std::atomic<int> failures{0};
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (sm.Transaction(Append(Cluster(fmt::format("t{}-{}", t, i))))) failures++;
        // A reader's snapshot never changes under it.
        ClusterSnapshot snap = sm.Read();
        std::size_t n = snap->size();
        std::this_thread::yield();
        // A snapshot whose size changed after the yield would mean the list was edited in place.
        if (snap->size() != n) torn = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(torn);
  EXPECT_EQ(sm.Read()->size(), std::size_t{kThreads * kEach});
  StateManager again;
  again.LinkToDisk(&fs, path);
  ASSERT_FALSE(again.Reload());
  EXPECT_EQ(again.Read()->size(), std::size_t{kThreads * kEach});
}

// A process killed with SIGKILL at any moment of a loop of transactions
// never leaves a state file that fails to load.
TEST(StateManagerCrash, KillNineNeverLeavesABrokenFile) {
  const char* base = std::getenv("PAVLET_TEST_TMP");
  std::string root = base ? base : "/tmp";
  ::mkdir(root.c_str(), 0755);
  std::string tmpl = root + "/crash-XXXXXX";
  std::string dir = ::mkdtemp(tmpl.data());
  std::string path = dir + "/pavlet.hcl";
  OsFs fs;
  {
    // Seeds the file with a header so the child's first Reload succeeds.
    auto f = fs.OpenFile(path, O_WRONLY | O_CREAT, 0640);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write("version = 1\n"));
  }
  // A fixed seed repeats the kill delays, 5 to 44 ms, across runs.
  std::mt19937 rng(42);
  for (int round = 0; round < 20; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child loops until killed; it exits with status 2 or 3 only on a failed reload or
    // transaction.
    if (pid == 0) {
      StateManager sm;
      sm.LinkToDisk(&fs, path);
      if (sm.Reload()) ::_exit(2);
      for (int i = 0;; ++i) {
        // The long name and description make each save bigger, widening the window for a kill
        // mid-write.
        ClusterInfo c = Cluster(fmt::format("r{}-{}", round, i), std::string(30, 'x'));
        c.Description = std::string(90, 'd');
        TransactionHandler h = (i % 5 == 4) ? TransactionHandler([](const ClusterList& cur) -> Result<ClusterList> {
          // Every fifth transaction drops the first half, so the file shrinks as well as grows;
          // with 7 clusters cur.size()/2 is 3 and the last 4 are kept.
          return ClusterList(cur.begin() + static_cast<long>(cur.size() / 2), cur.end());
        })
                                            : Append(c);
        if (sm.Transaction(h)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 40));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exited by itself signals a failed reload or transaction, not a kill.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    StateManager check;
    check.LinkToDisk(&fs, path);
    // A fresh manager reloads the file left by each kill; a broken file fails the round here.
    Error e = check.Reload();
    ASSERT_FALSE(e) << "round " << round << ": " << e.Text();
  }
}

}  // namespace
}  // namespace pavlet::config
