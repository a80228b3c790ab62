// A tree of commands with flags, and the one entry point that runs it.
//
// The root command names the program; subcommands hang below it. Flags are
// local to a command (Flags()) or persistent (PersistentFlags()), the latter
// accepted by the command and every command below it, before or after the
// subcommand's name. Execute adds a "help" flag (-h, --help) to every
// command and a "help [command]" subcommand to a root that has subcommands.
//
// One invocation, in this order (callers rely on it):
//   1. find the command by walking the words that are not flags (a flag
//      that takes a value is skipped together with that value); a word that
//      names no subcommand of a command with subcommands is an error;
//   2. parse the flags; each value is validated as it is stored;
//   3. if help was asked for (or the command has no action), write help and
//      succeed: nothing else runs;
//   4. refuse positional words when the command takes none;
//   5. run the nearest persistent_pre_run found walking up from the
//      command (so the built-in help command inherits the root's) and stop
//      on its error;
//   6. run the command's action and return its error.
//
// Errors made by the parser (unknown command, unknown flag, missing or bad
// value) are plain: their text is the whole message. Errors of the hooks and
// actions are returned unchanged. Nothing is printed except help, which goes
// to the Writer given to Execute.
//
// Thread safety: none. Build and execute a tree on one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/errors/errors.h"
#include "platform/util/errors/writer.h"
#include "platform/util/pflag/flag_set.h"

namespace pavlet::pflag {

class Command {
 public:
  using Action = std::function<Error(Command&, const std::vector<std::string>&)>;

  Command() = default;
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The name followed by an optional description of the arguments, as shown
  // in usage: "zorbel-pavlet", "help [command]".
  std::string use;
  std::string short_help;
  std::string long_help;
  bool hidden = false;  // runs normally but is not listed in help
  bool no_args = true;  // any positional word is an unknown command
  Action run;           // a command without one only shows its help
  Action persistent_pre_run;

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }

  // Takes ownership; returns the added command for further set-up.
  Command& AddCommand(std::unique_ptr<Command> child);

  std::string Name() const;         // first word of `use`
  std::string CommandPath() const;  // "zorbel-pavlet version"
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }

  // Runs the tree this command belongs to (from its root) on `args`, which
  // exclude the program name. Help text is written to `out`; a failed write
  // of help is returned.
  Error Execute(const std::vector<std::string>& args, Writer& out);

  // The full help of this command: description, usage, commands, flags.
  std::string HelpText() const;

 private:
  struct Found;

  void AddDefaults();
  Result<Found> Find(const std::vector<std::string>& args);
  Result<std::vector<std::string>> ParseFlags(const std::vector<std::string>& args);
  Error ParseShortGroup(std::string_view arg, const std::vector<std::string>& args, std::size_t& i);
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShorthand(char c) const;
  Command* FindChild(std::string_view name) const;
  std::string UsageText() const;
  std::string Suggestions(std::string_view typed) const;

  FlagSet flags_;
  FlagSet persistent_flags_;
  std::vector<std::unique_ptr<Command>> commands_;
  Command* parent_ = nullptr;
  bool help_requested_ = false;
  Writer* out_ = nullptr;  // set on the root while Execute runs
};

}  // namespace pavlet::pflag
