// Command-line flags: typed values and the set of flags one command accepts.
//
// A flag has a long name, an optional one-letter shorthand, a help text and
// a Value that parses and stores what the user typed. The built-in kinds
// write straight into the caller's variable (String, Int, Bool, Count);
// Var takes any Value, so a caller can validate a value while it is stored
// (a path that must exist, say). The parsing of words into flags lives in
// Command (command.h), which knows which sets are in scope.
//
// Thread safety: none. Flags are defined, parsed and read on one thread.
// Failure: Value::Set returns an error whose text becomes the tail of the
// parser's "invalid argument" message. Defining the same name or shorthand
// twice in one set is a programming error (an Invariant); the second
// definition is ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/errors/errors.h"

namespace pavlet::pflag {

// What a flag stores. Type() names the value in help ("FILE_PATH" prints as
// "--config FILE_PATH"); String() is the current value as text.
class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual std::string Type() const = 0;
};

struct Flag {
  std::string name;
  char shorthand = '\0';  // '\0' when the flag has no short form
  std::string usage;
  Value* value = nullptr;
  // The text stored when the flag is given without a value ("--debug",
  // "-v"). Empty means the flag requires a value.
  std::string no_value_text;
  std::string default_text;  // value->String() when the flag was defined
  bool changed = false;      // set at least once on the command line

  // The name as used in messages: "-c, --config" or "--state".
  std::string DisplayName() const;
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // `shorthand` is '\0' for none. The target keeps its current value as the
  // default; it must outlive the parse.
  void String(std::string* target, std::string name, char shorthand, std::string usage);
  void Int(std::int64_t* target, std::string name, char shorthand, std::string usage);
  // "--name" sets true; "--name=false" sets false.
  void Bool(bool* target, std::string name, char shorthand, std::string usage);
  // Each "-v" or "--name" adds one; "--name=3" sets 3.
  void Count(int* target, std::string name, char shorthand, std::string usage);
  // A caller-owned value; it must outlive the FlagSet.
  void Var(Value* value, std::string name, char shorthand, std::string usage);

  // nullptr when absent.
  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char shorthand) const;
  // True when the flag was given on the command line.
  bool Changed(std::string_view name) const;

  // In definition order.
  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

 private:
  void Add(Value* value, std::unique_ptr<Value> owned, std::string name, char shorthand,
           std::string usage, std::string no_value_text);

  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<Value>> owned_values_;
};

// Stores `value` into `flag` and marks it changed. A rejected value gives
// the plain error `invalid argument "VALUE" for "-c, --config" flag: MSG`.
Error SetFlag(Flag& flag, std::string_view value);

// Integer parsing as command-line users expect it: optional sign, base
// prefixes 0x, 0o, 0b and a leading 0 for octal, "_" between digits.
// Errors read `strconv.ParseInt: parsing "abc": invalid syntax` or
// `... value out of range`. `bits` is the width of the result (32 or 64).
Result<std::int64_t> ParseInt(std::string_view text, int bits = 64);
// Plain decimal integers as other inputs carry them (query parameters,
// "host:port" texts): optional sign, then decimal digits only; a leading 0
// is just a digit. Same error texts as ParseInt; 64-bit range.
Result<std::int64_t> ParseDecimalInt(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
Result<bool> ParseBool(std::string_view text);

}  // namespace pavlet::pflag
