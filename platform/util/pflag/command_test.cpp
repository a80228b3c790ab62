/*
 * Runs a miniature of the program's command tree through Execute and compares exact strings: the
 * order of hooks and actions, the parsed flag values, the parser's error texts and the help
 * output. Cli binds every flag to its own fields and records each hook and action in ran_. Summary
 * folds all of that into one line, so a table case checks everything at once. Each case builds a
 * fresh Cli, so values, traces and captured help never carry over between cases.
 */
#include "platform/util/pflag/command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pavlet::pflag {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Keeps everything written and reports the whole input as written, so the help output can be
// compared exactly.
class StringWriter : public Writer {
 public:
  Result<std::size_t> Write(std::string_view data) override {
    text += data;
    return data.size();
  }
  std::string text;
};

// Fails every write, so a test can check that Execute returns the writer's failure unchanged.
class BrokenWriter : public Writer {
 public:
  Result<std::size_t> Write(std::string_view) override {
    return Fail(Error::Plain("write /dev/stdout: broken pipe"));
  }
};

// Stands in for the path values of the program: it refuses values the way
// they do, so the parser's folding of a value's own message is visible.
class FakePath : public Value {
 public:
  // Any other text is stored behind "/abs/", so "a.hcl" reads back as "/abs/a.hcl". Before any
  // Set, String is empty, which is why the defaults read "config=" and "state=".
  Error Set(std::string_view text) override {
    if (text.empty()) return Error::New("cannot use an empty value");
    if (text == "dir") return Error::New("must be a path to a file");
    path_ = "/abs/" + std::string(text);
    return {};
  }
  std::string String() const override { return path_; }
  // Shown in help as the value's type, as in "--config FILE_PATH".
  std::string Type() const override { return "FILE_PATH"; }

 private:
  std::string path_;
};

// The program's command tree in miniature: the root with persistent flags
// and a local one, a "version" command and a hidden "env" command. Every
// hook and action leaves a trace in `ran` so the order can be checked.
class Cli {
 public:
  // Flag definitions take each target's current text as its default, so host_ starting at "unset"
  // is the default that help prints. All members are already constructed when this body runs.
  Cli() {
    root_.use = "zorbel-pavlet";
    root_.short_help = "Zorbel Pavlet is a GUI for Zorbel Clusters";
    root_.long_help = "The server.\nIt serves.";
    FlagSet& global = root_.PersistentFlags();
    global.Var(&config_, "config", 'c', "Specify the path of the config file.");
    global.Var(&state_, "state", '\0', "Specify the path of the state file.");
    global.String(&host_, "host", '\0', "Listen on the provided host");
    global.Int(&port_, "port", '\0', "Listen on the provided port");
    global.Count(&verbosity_, "verbosity", 'v', "Increase logging verbosity");
    root_.Flags().Bool(&dry_run_, "dry-run", '\0', "Do not serve");
    // The hook is given the found command, not the root that defines it, so the trace reads
    // "pre-run:version" or "pre-run:help". Its default error means success; a test sets
    // pre_run_error_ to make it fail.
    root_.persistent_pre_run = [this](Command& cmd, const std::vector<std::string>&) {
      ran_.push_back("pre-run:" + cmd.Name());
      return pre_run_error_;
    };
    root_.run = Recorder("root");

    auto version = std::make_unique<Command>();
    version->use = "version";
    version->short_help = "Display the Pavlet version";
    version->run = Recorder("version");
    root_.AddCommand(std::move(version));

    auto env = std::make_unique<Command>();
    env->use = "env";
    env->short_help = "Display the configuration environment";
    // A hidden command still runs and shows its own help, but it is left out of the command list
    // and out of typo suggestions.
    env->hidden = true;
    env->run = Recorder("env");
    root_.AddCommand(std::move(env));
  }

  Error Run(std::vector<std::string> args) { return root_.Execute(args, out_); }

  // The parsed values and what ran, on one line.
  std::string Summary() const {
    // The field order matches the expected strings of the parse table. An empty list joins to
    // nothing, which gives "ran=" and "args=".
    return fmt::format("ran={} config={} state={} host={} port={} v={} dry={} args={}",
                       fmt::join(ran_, ","), config_.String(), state_.String(), host_, port_,
                       verbosity_, dry_run_, fmt::join(args_, ","));
  }

  Command root_;
  StringWriter out_;
  std::vector<std::string> ran_;
  std::vector<std::string> args_;
  Error pre_run_error_;

 private:
  // name is captured by copy because the parameter goes out of scope. args_ keeps the latest
  // action's positional words, and the empty Error reports success.
  Command::Action Recorder(std::string name) {
    return [this, name](Command&, const std::vector<std::string>& args) {
      ran_.push_back(name);
      args_ = args;
      return Error();
    };
  }

  FakePath config_;
  FakePath state_;
  std::string host_ = "unset";
  std::int64_t port_ = 0;
  int verbosity_ = 0;
  bool dry_run_ = false;
};

struct ParseCase {
  std::vector<std::string> args;
  std::string summary;
};

TEST(Execute, ParsesFlagsAnywhereAndRunsTheFoundCommand) {
  const std::string kDefaults = "config= state= host=unset port=0 v=0 dry=false args=";
  // Each expected line is whole, so a case also proves that every flag it does not name kept its
  // default. In "-vc version version", -v counts once and c takes the first "version" as its
  // value, leaving the second to name the command. "-v=5 -v" sets 5 and then raises it to 6;
  // "0x1F" is 31.
  const ParseCase cases[] = {
      {{}, "ran=pre-run:zorbel-pavlet,root " + kDefaults},
      {{"version"}, "ran=pre-run:version,version " + kDefaults},
      {{"env"}, "ran=pre-run:env,env " + kDefaults},
      // Persistent flags before and after the subcommand, in every form.
      {{"-c", "a.hcl", "version"},
       "ran=pre-run:version,version config=/abs/a.hcl state= host=unset port=0 v=0 dry=false "
       "args="},
      {{"version", "--config", "a.hcl"},
       "ran=pre-run:version,version config=/abs/a.hcl state= host=unset port=0 v=0 dry=false "
       "args="},
      {{"--config=a.hcl", "version", "--state=s"},
       "ran=pre-run:version,version config=/abs/a.hcl state=/abs/s host=unset port=0 v=0 "
       "dry=false args="},
      {{"-ca.hcl"},
       "ran=pre-run:zorbel-pavlet,root config=/abs/a.hcl state= host=unset port=0 v=0 dry=false "
       "args="},
      {{"-c=a.hcl"},
       "ran=pre-run:zorbel-pavlet,root config=/abs/a.hcl state= host=unset port=0 v=0 dry=false "
       "args="},
      // A flag's value is never taken for a command name.
      {{"--host", "version", "version"},
       "ran=pre-run:version,version config= state= host=version port=0 v=0 dry=false args="},
      {{"-vc", "version", "version"},
       "ran=pre-run:version,version config=/abs/version state= host=unset port=0 v=1 dry=false "
       "args="},
      {{"--host="},
       "ran=pre-run:zorbel-pavlet,root config= state= host= port=0 v=0 dry=false "
       "args="},
      // Counting.
      {{"-vv"},
       "ran=pre-run:zorbel-pavlet,root config= state= host=unset port=0 v=2 dry=false "
       "args="},
      {{"-v", "version", "-v"},
       "ran=pre-run:version,version config= state= host=unset port=0 v=2 dry=false args="},
      {{"-v", "--verbosity"},
       "ran=pre-run:zorbel-pavlet,root config= state= host=unset port=0 v=2 dry=false args="},
      {{"-vv", "--verbosity=3"},
       "ran=pre-run:zorbel-pavlet,root config= state= host=unset port=0 v=3 dry=false args="},
      {{"-v=5", "-v"},
       "ran=pre-run:zorbel-pavlet,root config= state= host=unset port=0 v=6 dry=false args="},
      // Integers take the usual prefixes and signs.
      {{"--port", "0x1F"},
       "ran=pre-run:zorbel-pavlet,root config= state= host=unset port=31 v=0 dry=false args="},
      {{"--port=-8443"},
       "ran=pre-run:zorbel-pavlet,root config= state= host=unset port=-8443 v=0 dry=false args="},
      // Booleans: bare sets true, "=false" clears; a local flag of the root.
      {{"--dry-run"},
       "ran=pre-run:zorbel-pavlet,root config= state= host=unset port=0 v=0 dry=true args="},
      {{"--dry-run", "--dry-run=false"}, "ran=pre-run:zorbel-pavlet,root " + kDefaults},
      // The help command takes words; "--" ends the flags.
      {{"help", "--", "-v"}, "ran=pre-run:help " + kDefaults},
  };
  // In "help -- -v" the word after "--" stays positional, so v stays 0. Only the inherited pre-run
  // shows in the trace, because help has its own action.
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    Cli cli;
    Error err = cli.Run(c.args);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(cli.Summary(), c.summary);
  }
}

struct ErrorCase {
  std::vector<std::string> args;
  std::string error;
};

TEST(Execute, RejectsBadInputWithPlainMessagesBeforeAnythingRuns) {
  // "-v extra version" fails on "extra" while walking to the command, even though "version"
  // follows. After "--", "version" is only a word, and the root refuses it. "version --dry-run"
  // fails because dry-run is local to the root and is not inherited. "VER" is still matched to
  // "version".
  const ErrorCase cases[] = {
      {{"extra"}, R"(unknown command "extra" for "zorbel-pavlet")"},
      {{"-v", "extra", "version"}, R"(unknown command "extra" for "zorbel-pavlet")"},
      {{"verison"},
       "unknown command \"verison\" for \"zorbel-pavlet\"\n\nDid you mean this?\n"
       "\tversion\n"},
      {{"VER"},
       "unknown command \"VER\" for \"zorbel-pavlet\"\n\nDid you mean this?\n"
       "\tversion\n"},
      // "env" is one edit away but hidden, so it is not offered.
      {{"en"}, R"(unknown command "en" for "zorbel-pavlet")"},
      {{"version", "extra"}, R"(unknown command "extra" for "zorbel-pavlet version")"},
      {{"version", "--", "-v"}, R"(unknown command "-v" for "zorbel-pavlet version")"},
      {{"--", "version"}, R"(unknown command "version" for "zorbel-pavlet")"},
      // Flags are parsed before positional words are checked.
      {{"version", "extra", "--nope"}, "unknown flag: --nope"},
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope", "value"}, "unknown flag: --nope"},
      {{"--nope=1", "version"}, "unknown flag: --nope"},
      {{"version", "--dry-run"}, "unknown flag: --dry-run"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"version", "-c"}, "flag needs an argument: 'c' in -c"},
      {{"-vc"}, "flag needs an argument: 'c' in -vc"},
      {{"-c", "dir"},
       R"(invalid argument "dir" for "-c, --config" flag: must be a path to a file)"},
      {{"version", "--state="},
       R"(invalid argument "" for "--state" flag: cannot use an empty value)"},
      {{"--port", "abc"},
       R"(invalid argument "abc" for "--port" flag: )"
       R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {{"--port=99999999999999999999"},
       R"(invalid argument "99999999999999999999" for "--port" flag: )"
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {{"--verbosity=lots"},
       R"(invalid argument "lots" for "-v, --verbosity" flag: )"
       R"(strconv.ParseInt: parsing "lots": invalid syntax)"},
      {{"--dry-run=maybe"},
       R"(invalid argument "maybe" for "--dry-run" flag: )"
       R"(strconv.ParseBool: parsing "maybe": invalid syntax)"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(c.args, " ")));
    Cli cli;
    Error err = cli.Run(c.args);
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(err.Verbose(), err.Text()) << "parser errors carry no stack";
    // Every error must arrive before any hook, action or help runs, so the trace and the output
    // stay empty.
    EXPECT_TRUE(cli.ran_.empty());
    EXPECT_EQ(cli.out_.text, "");
  }
}

// The help check comes before the positional check and before the hooks. So "version -h extra"
// shows help even though version takes no words, and "-v" after "--help" is still parsed without
// error.
TEST(Execute, HelpFlagPrintsHelpWithoutRunningHooks) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"},
                                        {"--help", "-v"},
                                        {"version", "-h", "extra"},
                                        {"env", "--help"}}) {
    SCOPED_TRACE(fmt::format("args: {}", fmt::join(args, " ")));
    Cli cli;
    EXPECT_FALSE(cli.Run(args));
    EXPECT_TRUE(cli.ran_.empty());
    EXPECT_THAT(cli.out_.text, HasSubstr("Usage:\n  zorbel-pavlet "));
  }
}

// The built-in help command inherits the root's pre-run, which runs first. The topic's help is
// then written, even for the hidden env. An unknown topic is reported in the output, and Execute
// still succeeds.
TEST(Execute, HelpCommandRunsPreRunThenPrintsHelp) {
  Cli cli;
  ASSERT_FALSE(cli.Run({"help", "version"}));
  EXPECT_EQ(fmt::format("{}", fmt::join(cli.ran_, ",")), "pre-run:help");
  EXPECT_THAT(cli.out_.text, HasSubstr("Usage:\n  zorbel-pavlet version [flags]\n"));

  Cli hidden;
  ASSERT_FALSE(hidden.Run({"help", "env"}));
  EXPECT_THAT(hidden.out_.text, HasSubstr("zorbel-pavlet env [flags]"));

  Cli unknown;
  ASSERT_FALSE(unknown.Run({"help", "nope"}));
  EXPECT_THAT(unknown.out_.text, HasSubstr("Unknown help topic \"nope\"\nUsage:\n"));
}

// For both a normal command and the help command, the pre-run's own error is returned (checked
// with Is), the action never runs and nothing is written.
TEST(Execute, PreRunErrorStopsTheCommand) {
  for (const char* command : {"version", "help"}) {
    SCOPED_TRACE(command);
    Cli cli;
    cli.pre_run_error_ = Error::New("could not read config file /x");
    Error err = cli.Run({command});
    EXPECT_TRUE(err.Is(cli.pre_run_error_));
    EXPECT_EQ(cli.ran_, std::vector<std::string>{std::string("pre-run:") + command});
    EXPECT_EQ(cli.out_.text, "");
  }
}

// In "a -v echo -- --port", -v is the inherited count flag wherever it stands. The second "echo"
// is a plain word because echo has no subcommands, and "--port" after "--" is a word too. The
// action's error comes back unchanged.
TEST(Execute, ActionGetsPositionalWordsAndItsErrorIsReturned) {
  Cli cli;
  Error failure = Error::New("listen tcp: address already in use");
  Command& echo = cli.root_.AddCommand(std::make_unique<Command>());
  echo.use = "echo [words]";
  echo.no_args = false;
  std::vector<std::string> seen;
  echo.run = [&](Command&, const std::vector<std::string>& args) {
    seen = args;
    return failure;
  };
  EXPECT_TRUE(cli.Run({"echo", "a", "-v", "echo", "--", "--port"}).Is(failure));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "echo", "--port"}));
}

// A command with no run is treated as a help request: its help is written, and not even the root's
// pre-run runs.
TEST(Execute, CommandWithoutActionShowsItsHelp) {
  Cli cli;
  Command& group = cli.root_.AddCommand(std::make_unique<Command>());
  group.use = "cluster";
  group.short_help = "Manage clusters";
  EXPECT_FALSE(cli.Run({"cluster"}));
  EXPECT_TRUE(cli.ran_.empty());
  EXPECT_THAT(cli.out_.text, HasSubstr("Manage clusters\n\n"));
}

// The failed write of the help text becomes Execute's result as is.
TEST(Execute, HelpWriteFailureIsReturned) {
  Cli cli;
  BrokenWriter broken;
  EXPECT_EQ(cli.root_.Execute({"-h"}, broken).Text(), "write /dev/stdout: broken pipe");
}

// Root help uses long_help, lists help and version but not the hidden env, and merges local and
// persistent flags ordered by name. Only host prints a default; the bool dry-run shows no type
// word.
TEST(Help, RootListsVisibleCommandsAndAllItsFlags) {
  Cli cli;
  ASSERT_FALSE(cli.Run({"--help"}));
  EXPECT_EQ(cli.out_.text,
            "The server.\n"
            "It serves.\n"
            "\n"
            "Usage:\n"
            "  zorbel-pavlet [flags]\n"
            "  zorbel-pavlet [command]\n"
            "\n"
            "Available Commands:\n"
            "  help        Help about any command\n"
            "  version     Display the Pavlet version\n"
            "\n"
            "Flags:\n"
            "  -c, --config FILE_PATH   Specify the path of the config file.\n"
            "      --dry-run            Do not serve\n"
            "  -h, --help               help for zorbel-pavlet\n"
            "      --host string        Listen on the provided host (default \"unset\")\n"
            "      --port int           Listen on the provided port\n"
            "      --state FILE_PATH    Specify the path of the state file.\n"
            "  -v, --verbosity count    Increase logging verbosity\n"
            "\n"
            "Use \"zorbel-pavlet [command] --help\" for more information about a command.\n");
}

// A subcommand's own section holds only the added help flag, and the root's persistent flags
// appear under Global Flags. With no subcommands there is no "Use ..." footer.
TEST(Help, SubcommandShowsInheritedFlagsAsGlobal) {
  Cli cli;
  ASSERT_FALSE(cli.Run({"version", "-h"}));
  EXPECT_EQ(cli.out_.text,
            "Display the Pavlet version\n"
            "\n"
            "Usage:\n"
            "  zorbel-pavlet version [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for version\n"
            "\n"
            "Global Flags:\n"
            "  -c, --config FILE_PATH   Specify the path of the config file.\n"
            "      --host string        Listen on the provided host (default \"unset\")\n"
            "      --port int           Listen on the provided port\n"
            "      --state FILE_PATH    Specify the path of the state file.\n"
            "  -v, --verbosity count    Increase logging verbosity\n");
  EXPECT_THAT(cli.out_.text, Not(HasSubstr("dry-run")));
}

// The persistent host flag claims 'h', so "-h example" sets host. The added help flag keeps only
// its long form, which "--help" still triggers.
TEST(Help, HelpShorthandYieldsToAFlagThatTookIt) {
  Command root;
  root.use = "tool";
  std::string host;
  root.PersistentFlags().String(&host, "host", 'h', "Host");
  root.run = [](Command&, const std::vector<std::string>&) { return Error(); };
  StringWriter out;
  ASSERT_FALSE(root.Execute({"-h", "example", "--help"}, out));
  EXPECT_EQ(host, "example");
  EXPECT_THAT(out.text, HasSubstr("      --help          help for tool\n"));
}

}  // namespace
}  // namespace pavlet::pflag
