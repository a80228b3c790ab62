/*
 * Implements a tree of subcommands with flags, argument parsing and help text. Execute called on
 * any command hands the words to the root, which first adds the default help command and help
 * flags. Find then walks the words down to a subcommand, skipping flag values, and ParseFlags
 * applies the remaining flags to that command and keeps the positional words. Flags resolve
 * against the command's own set, then the persistent sets of the command and each of its
 * ancestors, nearest first. The root's out_ writer is set only while Execute runs, which is when
 * the built-in help command writes through it.
 */
#include "platform/util/pflag/command.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/util/errors/invariant.h"
#include "platform/util/errors/strings.h"

namespace pavlet::pflag {
namespace {

// Command names are padded to at least this width in the command list so
// that short lists still line up with the usual look of such tools.
constexpr std::size_t kMinNamePadding = 11;
// How far a typed word may be from a command name to be suggested.
constexpr std::size_t kSuggestionDistance = 2;

// Turns the writer's result into an Error, dropping the count written.
Error WriteAll(Writer& out, std::string_view text) {
  auto written = out.Write(text);
  if (!written) return written.error();
  return {};
}

// A shorthand letter as a character literal: 'x', or '\x01' when it is not
// printable, so an odd byte in a message stays readable.
std::string QuoteChar(char c) {
  // Printable here means 0x20 to 0x7E; quote and backslash are escaped first so that the literal
  // stays well formed.
  if (c == '\'' || c == '\\') return fmt::format("'\\{}'", c);
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Edit distance kept in one rolling row: row[j] holds the previous row's value until it is
// overwritten, and diagonal carries the old row[j-1]. E.g. srve against serve is 1, a single
// inserted e.
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The help lines of `flags`, sorted by name, with usages in one column.
std::string FlagUsages(std::vector<const Flag*> flags) {
  // flags is taken by value, so sorting reorders only this copy.
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::string> lefts;
  std::size_t width = 0;
  for (const Flag* f : flags) {
    // Six spaces stand in for "-x, " so long names line up whether or not a shorthand exists; bool
    // flags show no type because they take no value word.
    std::string left = f->shorthand != '\0' ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                            : fmt::format("      --{}", f->name);
    std::string type = f->value->Type();
    if (type != "bool") left += " " + type;
    width = std::max(width, left.size());
    lefts.push_back(std::move(left));
  }
  // Usages start three columns past the widest left part: a widest "  -p, --port int" of 16
  // characters puts every usage at column 19, and a newline inside a usage continues at that
  // column.
  const std::string indent(width + 3, ' ');
  std::string out;
  for (std::size_t k = 0; k < flags.size(); ++k) {
    const Flag& f = *flags[k];
    std::string line = lefts[k] + std::string(width + 3 - lefts[k].size(), ' ');
    for (char c : f.usage) line += c == '\n' ? "\n" + indent : std::string(1, c);
    // Zero defaults say nothing a reader would not assume.
    const std::string& def = f.default_text;
    if (!def.empty() && def != "0" && def != "false") {
      // String defaults are quoted so that a value with spaces stays readable; other types print
      // bare.
      line += f.value->Type() == "string" ? fmt::format(" (default {})", Quote(def))
                                          : fmt::format(" (default {})", def);
    }
    out += TrimRight(line);
    out += '\n';
  }
  return out;
}

}  // namespace

struct Command::Found {
  Command* command;
  std::vector<std::string> rest;  // the arguments without the command names
};

// The parent owns the child; the returned reference stays valid after later additions because the
// vector moves the unique_ptr, not the command.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  Invariant(child != nullptr, "AddCommand needs a command");
  child->parent_ = this;
  commands_.push_back(std::move(child));
  return *commands_.back();
}

// The name is use up to the first space, so "help [command]" gives help; without a space it is all
// of use.
std::string Command::Name() const {
  return use.substr(0, use.find(' '));
}

// Names joined by spaces from the root down, e.g. root serve.
std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

// Local flags first, then the persistent flags of this command and of each ancestor in turn, so
// the nearest definition of a name shadows farther ones.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = flags_.Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char shorthand) const {
  if (Flag* f = flags_.LookupShorthand(shorthand)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.LookupShorthand(shorthand)) return f;
  }
  return nullptr;
}

// Safe to run on every Execute: the help command is added only when missing, the help flag only
// where no flag of that name is reachable, and -h only when no reachable flag already has it. The
// recursion gives each subcommand its own help flag.
void Command::AddDefaults() {
  if (parent_ == nullptr && !commands_.empty() && FindChild("help") == nullptr) {
    auto help = std::make_unique<Command>();
    help->use = "help [command]";
    help->short_help = "Help about any command";
    help->long_help = fmt::format(
        "Help shows the help of any command.\nType \"{} help [path to command]\" for details.",
        Name());
    help->no_args = false;
    // Walks the given words from the root; an unknown word prints a message plus the root usage
    // instead of failing. All output goes to root.out_, which is set only while Execute runs.
    help->run = [](Command& self, const std::vector<std::string>& words) -> Error {
      Command& root = self.Root();
      Command* target = &root;
      for (const std::string& word : words) {
        target = target->FindChild(word);
        if (target == nullptr) {
          return WriteAll(*root.out_,
                          fmt::format("Unknown help topic {}\n{}", Quote(word), root.UsageText()));
        }
      }
      return WriteAll(*root.out_, target->HelpText());
    };
    AddCommand(std::move(help));
  }
  if (LookupFlag("help") == nullptr) {
    char shorthand = LookupShorthand('h') == nullptr ? 'h' : '\0';
    flags_.Bool(&help_requested_, "help", shorthand, "help for " + Name());
  }
  for (auto& c : commands_) c->AddDefaults();
}

Error Command::Execute(const std::vector<std::string>& args, Writer& out) {
  // Always runs from the root so that the defaults and the writer are set up there.
  if (parent_ != nullptr) return Root().Execute(args, out);
  AddDefaults();
  out_ = &out;
  // The guard clears out_ on every return path, errors included.
  struct ClearOut {
    Command* root;
    ~ClearOut() { root->out_ = nullptr; }
  } clear_out{this};

  auto found = Find(args);
  if (!found) return found.error();
  Command& cmd = *found->command;
  // The help flag writes into this field, so it may still be true from an earlier Execute; it is
  // reset before parsing.
  cmd.help_requested_ = false;
  auto positionals = cmd.ParseFlags(found->rest);
  if (!positionals) return positionals.error();

  // A command without run only shows its help, just as when --help is given.
  if (cmd.help_requested_ || !cmd.run) return WriteAll(out, cmd.HelpText());
  if (cmd.no_args && !positionals->empty()) {
    return Error::Plain(fmt::format("unknown command {} for {}", Quote(positionals->front()),
                                    Quote(cmd.CommandPath())));
  }
  // Only the nearest persistent_pre_run on the way to the root runs, and hooks further up are
  // skipped; an error from it stops run.
  for (Command* c = &cmd; c != nullptr; c = c->parent_) {
    if (!c->persistent_pre_run) continue;
    if (Error err = c->persistent_pre_run(cmd, *positionals)) return err;
    break;
  }
  return cmd.run(cmd, *positionals);
}

Result<Command::Found> Command::Find(const std::vector<std::string>& args) {
  Command* cmd = this;
  // Marks which words were command names so that only those are dropped; flags before, between and
  // after them stay in order for ParseFlags.
  std::vector<bool> is_name(args.size(), false);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (arg.size() > 1 && arg[0] == '-') {
      // Skip the value of a flag given as "--name value" or "-n value". An
      // unknown flag is assumed to take one: parsing will reject the flag,
      // which says more than calling its value an unknown command.
      bool takes_next = false;
      if (arg[1] == '-') {
        std::string_view name = std::string_view(arg).substr(2);
        if (name.find('=') == std::string_view::npos) {
          Flag* f = cmd->LookupFlag(name);
          // --name=value never consumes the next word, and neither does a known flag that has a
          // no-value text.
          takes_next = f == nullptr || f->no_value_text.empty();
        }
      } else {
        // Shorthands with a no-value text are passed over; the first one needing a value takes the
        // next word only if it ends the group, so in -vc x c takes x, while in -cx x is c's value.
        // An = after a no-value shorthand ends the group, its value being inline.
        for (std::size_t j = 1; j < arg.size(); ++j) {
          Flag* f = cmd->LookupShorthand(arg[j]);
          if (f == nullptr || f->no_value_text.empty()) {
            takes_next = j + 1 == arg.size();  // else the rest of the group is the value
            break;
          }
          if (j + 1 < arg.size() && arg[j + 1] == '=') break;
        }
      }
      if (takes_next) ++i;
      continue;
    }
    if (Command* child = cmd->FindChild(arg)) {
      is_name[i] = true;
      cmd = child;
      continue;
    }
    // A stray word is an error only for a command that has subcommands and takes no arguments,
    // with close names suggested; otherwise it is the first positional.
    if (!cmd->commands_.empty() && cmd->no_args) {
      return Fail(Error::Plain(fmt::format("unknown command {} for {}{}", Quote(arg),
                                           Quote(cmd->CommandPath()), cmd->Suggestions(arg))));
    }
    break;  // the first positional word ends the walk down the tree
  }
  Found found{cmd, {}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!is_name[i]) found.rest.push_back(args[i]);
  }
  return found;
}

Result<std::vector<std::string>> Command::ParseFlags(const std::vector<std::string>& args) {
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone - and any word not starting with - are positional.
    if (arg.size() < 2 || arg[0] != '-') {
      positionals.push_back(arg);
      continue;
    }
    if (arg == "--") {
      positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         args.end());
      break;
    }
    if (arg[1] != '-') {
      if (Error err = ParseShortGroup(arg, args, i)) return Fail(err);
      continue;
    }
    std::string_view body = std::string_view(arg).substr(2);
    // arg has at least three characters here because -- was handled above, so body has a first
    // character; ---x and --=x are refused.
    if (body[0] == '-' || body[0] == '=') {
      return Fail(Error::Plain(fmt::format("bad flag syntax: {}", arg)));
    }
    std::size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    Flag* flag = LookupFlag(name);
    if (flag == nullptr) return Fail(Error::Plain(fmt::format("unknown flag: --{}", name)));
    std::string_view value;
    // The value comes from an inline =value first, then the flag's no-value text, then the next
    // word; a flag with a no-value text therefore never consumes a following word.
    if (eq != std::string_view::npos) {
      value = body.substr(eq + 1);
    } else if (!flag->no_value_text.empty()) {
      value = flag->no_value_text;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return Fail(Error::Plain(fmt::format("flag needs an argument: {}", arg)));
    }
    if (Error err = SetFlag(*flag, value)) return Fail(err);
  }
  return positionals;
}

// One word of shorthands: "-v", "-vv", "-cvalue", "-c=value", or "-c" with
// its value in the next word (then `i` moves past it).
Error Command::ParseShortGroup(std::string_view arg, const std::vector<std::string>& args,
                               std::size_t& i) {
  // Walks the letters: flags with a no-value text are set and the walk goes on, and the first flag
  // needing a value takes the rest of the word, its =value or the next word, which ends the group.
  // E.g. -vcvalue sets v and gives c the value "value".
  std::string_view group = arg.substr(1);
  for (std::size_t j = 0; j < group.size(); ++j) {
    char c = group[j];
    Flag* flag = LookupShorthand(c);
    if (flag == nullptr) {
      return Error::Plain(fmt::format("unknown shorthand flag: {} in {}", QuoteChar(c), arg));
    }
    std::string_view rest = group.substr(j + 1);
    if (!rest.empty() && rest[0] == '=') return SetFlag(*flag, rest.substr(1));
    if (!flag->no_value_text.empty()) {
      if (Error err = SetFlag(*flag, flag->no_value_text)) return err;
      continue;
    }
    if (!rest.empty()) return SetFlag(*flag, rest);
    if (i + 1 < args.size()) return SetFlag(*flag, args[++i]);
    return Error::Plain(fmt::format("flag needs an argument: {} in {}", QuoteChar(c), arg));
  }
  return {};
}

std::string Command::Suggestions(std::string_view typed) const {
  // The typed text and the names are compared in lower case; a name within distance 2, or starting
  // with the typed text, is suggested, and hidden commands never are. E.g. serv suggests server by
  // prefix, and stauts suggests status at distance 2.
  if (typed.empty()) return "";
  const std::string lower_typed = ToLower(typed);
  std::vector<std::string> names;
  for (const auto& c : commands_) {
    if (c->hidden) continue;
    std::string name = ToLower(c->Name());
    if (Distance(lower_typed, name) <= kSuggestionDistance || name.starts_with(lower_typed)) {
      names.push_back(c->Name());
    }
  }
  if (names.empty()) return "";
  std::sort(names.begin(), names.end());
  std::string out = "\n\nDid you mean this?\n";
  for (const std::string& n : names) out += "\t" + n + "\n";
  return out;
}

std::string Command::HelpText() const {
  // long_help wins over short_help; a blank line separates the description from the usage, and is
  // left out when both are empty.
  std::string_view description = TrimRight(long_help.empty() ? short_help : long_help);
  std::string text;
  if (!description.empty()) text = std::string(description) + "\n\n";
  return text + UsageText();
}

std::string Command::UsageText() const {
  std::vector<const Command*> listed;
  for (const auto& c : commands_) {
    if (!c->hidden) listed.push_back(c.get());
  }
  std::sort(listed.begin(), listed.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });

  std::vector<const Flag*> local;
  for (const auto& f : flags_.flags()) local.push_back(f.get());
  for (const auto& f : persistent_flags_.flags()) local.push_back(f.get());
  // Inherited flags that a local flag of the same name shadows are not
  // reachable, so they are not shown.
  std::vector<const Flag*> inherited;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->persistent_flags_.flags()) {
      // A persistent flag of an ancestor is listed only if lookup from here still reaches it, that
      // is, when no nearer flag of the same name shadows it.
      if (LookupFlag(f->name) == f.get()) inherited.push_back(f.get());
    }
  }

  std::vector<std::string> sections;
  std::string usage;
  // The usage line appears only for runnable commands, and the [command] line only when there are
  // visible subcommands.
  if (run) {
    std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + use : use;
    if (!local.empty() || !inherited.empty()) line += " [flags]";
    usage += "\n  " + line;
  }
  if (!listed.empty()) usage += "\n  " + CommandPath() + " [command]";
  if (!usage.empty()) sections.push_back("Usage:" + usage);

  if (!listed.empty()) {
    // The name column is at least 11 wide: with help and serve, each short help starts at column 2
    // + 11 + 1 = 14; a longer name widens the column for every row.
    std::size_t pad = kMinNamePadding;
    for (const Command* c : listed) pad = std::max(pad, c->Name().size());
    std::string list = "Available Commands:";
    for (const Command* c : listed) {
      std::string name = c->Name();
      std::string row =
          fmt::format("  {}{} {}", name, std::string(pad - name.size(), ' '), c->short_help);
      // Trimming drops the padding of a row whose short help is empty.
      list += "\n" + std::string(TrimRight(row));
    }
    sections.push_back(std::move(list));
  }
  if (!local.empty()) sections.push_back("Flags:\n" + std::string(TrimRight(FlagUsages(local))));
  if (!inherited.empty()) {
    sections.push_back("Global Flags:\n" + std::string(TrimRight(FlagUsages(inherited))));
  }
  if (!listed.empty()) {
    sections.push_back(fmt::format(
        "Use \"{} [command] --help\" for more information about a command.", CommandPath()));
  }

  std::string text;
  // Sections are separated by one blank line, and the text ends with a single newline.
  for (const std::string& s : sections) text += (text.empty() ? "" : "\n\n") + s;
  return text + "\n";
}

}  // namespace pavlet::pflag
