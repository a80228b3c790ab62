/*
 * Tests InitEnvFromOptions against an in-memory filesystem. The fixture wires an Env whose stdout
 * and stderr are captured strings and whose Getenv reads a map. Each test then lays out files and
 * options and checks the resolved paths, server settings, state file handling and log text. Log
 * text is compared through Messages, so expectations hold only the message part of each line.
 */
#include "platform/pavlet/config/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pavlet::config {
namespace {

using ::testing::HasSubstr;

// Captures everything written to it; each write succeeds and reports the full length, so nothing
// the code under test prints is lost.
class StringWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view data) override {
    text += data;
    return data.size();
  }
  std::string text;
};

// Log lines without their date, time and source position.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    // "YYYY/MM/DD HH:MM:SS file:line message"
    std::size_t cut = 0;
    // Stops at the third space: the first search starts at 0 and later ones just past the previous
    // space. For "D T f:1 msg" the cuts are 1, 3 and 7, leaving "msg"; a line with fewer than
    // three spaces reaches npos and is kept whole.
    for (int spaces = 0; spaces < 3 && cut != std::string::npos; ++spaces) cut = line.find(' ', cut + (spaces ? 1 : 0));
    out.push_back(cut == std::string::npos ? line : line.substr(cut + 1));
    if (end == std::string::npos) break;
    // After a final newline pos equals the size and the loop ends, so no empty message is added.
    pos = end + 1;
  }
  return out;
}

struct EnvTest : ::testing::Test {
  void SetUp() override {
    fs = std::make_shared<MemFs>();
    // The root and system directories exist up front, so tests only need to write files into them.
    ASSERT_FALSE(fs->MkdirAll("/opt/pavlet"));
    ASSERT_FALSE(fs->MkdirAll("/var/lib/zorbel-pavlet"));
    ASSERT_FALSE(fs->MkdirAll("/etc/zorbel"));
    out = std::make_shared<StringWriter>();
    err = std::make_shared<StringWriter>();
    env.Io = io::NewManager(io::InputReader::FromString(""), out, err);
    env.Paths = std::make_shared<Paths>(NewPaths("/opt/pavlet"));
    env.ServerConfig = std::make_shared<ServerConfig>();
    env.State = std::make_shared<StateManager>();
    env.Fs = fs;
    env.Stdout = out;
    env.Stderr = err;
    // Reads the fixture's vars map, so tests control environment variables without touching the
    // process.
    env.Getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    // Binds the path options to the same in-memory filesystem as the Env.
    options.ConfigPath.SetFs(fs.get());
    options.StatePath.SetFs(fs.get());
  }

  std::shared_ptr<MemFs> fs;
  std::shared_ptr<StringWriter> out, err;
  std::map<std::string, std::string> vars;
  Env env;
  EnvOptions options;
};

TEST_F(EnvTest, DefaultsWithoutAnyFile) {
  ASSERT_FALSE(InitEnvFromOptions(env, options));
  EXPECT_EQ(env.Paths->ConfigPath, "");
  EXPECT_EQ(env.Paths->LogPath, "");
  EXPECT_EQ(env.Paths->StatePath, "");
  EXPECT_EQ(env.ServerConfig->Host, "0.0.0.0");
  EXPECT_EQ(env.ServerConfig->Port, 8080);
  EXPECT_EQ(env.ServerConfig->BaseURL, "/");
  EXPECT_TRUE(env.ServerConfig->AllowClusterMutations);
  // With no state file anywhere, start-up still succeeds and only logs that state will not be
  // persisted, leaving StatePath empty.
  EXPECT_THAT(Messages(err->text), ::testing::ElementsAre("Failed to locate state file, cluster info will not be persisted."));
}

TEST_F(EnvTest, SystemLocationsAndFlagPrecedence) {
  ASSERT_FALSE(fs->WriteFile("/etc/zorbel/zorbel-pavlet.hcl",
                             "host = \"10.0.0.1\"\nport = 9000\nstatePath = \"/missing.hcl\"\n"
                             "disableClusterMutations = true\njwtSecret = \"k\"\nBaseURL = \"/console/\"\n"));
  ASSERT_FALSE(fs->WriteFile("/opt/pavlet/zorbel-pavlet.hcl", "port = 1"));
  ASSERT_FALSE(fs->WriteFile("/var/lib/zorbel-pavlet/pavlet.hcl", "version = 1\n"));
  ASSERT_FALSE(fs->WriteFile("/var/lib/zorbel-pavlet/pavlet.log", ""));
  options.Host = "127.0.0.1";
  ASSERT_FALSE(InitEnvFromOptions(env, options));
  // The system config file is chosen and the root one, with port 1, is never read, because the
  // system location is tried first.
  EXPECT_EQ(env.Paths->ConfigPath, "/etc/zorbel/zorbel-pavlet.hcl");
  EXPECT_EQ(env.Paths->StatePath, "/var/lib/zorbel-pavlet/pavlet.hcl") << "a missing statePath is passed over silently";
  EXPECT_EQ(env.Paths->LogPath, "/var/lib/zorbel-pavlet/pavlet.log");
  // The host option beats the file's host, while the file's port stands because no port option is
  // given.
  EXPECT_EQ(env.ServerConfig->Host, "127.0.0.1");
  EXPECT_EQ(env.ServerConfig->Port, 9000);
  EXPECT_FALSE(env.ServerConfig->AllowClusterMutations);
  EXPECT_EQ(env.ServerConfig->JWTSecret, "k");
  EXPECT_EQ(env.ServerConfig->BaseURL, "/console/");
  // The log file receives the log lines too.
  EXPECT_THAT(Messages(err->text), ::testing::ElementsAre("Log Opened"));
  EXPECT_EQ(*fs->ReadFile("/var/lib/zorbel-pavlet/pavlet.log"), err->text);
}

TEST_F(EnvTest, UnwritableStateFileStopsTheStart) {
  ASSERT_FALSE(fs->WriteFile("/opt/pavlet/pavlet.hcl", "version = 1\n", 0444));
  Error e = InitEnvFromOptions(env, options);
  // A read-only state file fails start-up with the open error, and the file keeps its content.
  EXPECT_EQ(e.Text(), "open /opt/pavlet/pavlet.hcl: permission denied");
  EXPECT_THAT(Messages(err->text), ::testing::ElementsAre("Cannot write to state file: /opt/pavlet/pavlet.hcl"));
  EXPECT_EQ(*fs->ReadFile("/opt/pavlet/pavlet.hcl"), "version = 1\n");
}

TEST_F(EnvTest, StateDirectoryBeforeRoot) {
  ASSERT_FALSE(fs->MkdirAll("/opt/pavlet/state"));
  ASSERT_FALSE(fs->WriteFile("/opt/pavlet/state/pavlet.hcl", "cluster \"a\" {\n name = \"A\"\n hostname = \"h\"\n}\n"));
  ASSERT_FALSE(fs->WriteFile("/opt/pavlet/pavlet.hcl", "version = 1\n"));
  ASSERT_FALSE(InitEnvFromOptions(env, options));
  // The state subdirectory is tried before the root file; the single loaded cluster shows that
  // file was also read.
  EXPECT_EQ(env.Paths->StatePath, "/opt/pavlet/state/pavlet.hcl");
  EXPECT_EQ(env.State->Read()->size(), 1u);
}

TEST_F(EnvTest, BaseURLChecks) {
  // The same Env is reused for each value; a value must start and end with '/', so "pavlet/" and
  // "/pavlet" each fail.
  for (auto [value, ok] : std::vector<std::pair<std::string, bool>>{
           {"/", true}, {"/pavlet/", true}, {"pavlet/", false}, {"/pavlet", false}}) {
    ASSERT_FALSE(fs->WriteFile("/opt/pavlet/zorbel-pavlet.hcl", "BaseURL = \"" + value + "\""));
    Error e = InitEnvFromOptions(env, options);
    EXPECT_EQ(e.Text(), ok ? "" : "baseURL must start and end with '/'") << value;
    if (ok) EXPECT_EQ(env.ServerConfig->BaseURL, value);
  }
}

TEST_F(EnvTest, VerbosityFollowsTheCount) {
  options.Verbosity = 2;
  ASSERT_FALSE(InitEnvFromOptions(env, options));
  // An option count of 2 is expected to leave level 3 logging enabled.
  EXPECT_TRUE(env.Io->LogEnabled(3));
}

}  // namespace
}  // namespace pavlet::config
