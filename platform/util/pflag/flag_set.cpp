/*
 * Binds flag names to typed variables and turns command-line text into their values. The typed
 * adders wrap the caller's variable in a value object that the set owns; Var takes a value the
 * caller owns. Add records each flag with its value, its usage, its starting text as the default,
 * and the text stored when the flag appears bare. SetFlag stores text through a flag's value and
 * folds any refusal into one plain message. The number and bool parsers supply that message's
 * strconv-style detail.
 */
#include "platform/util/pflag/flag_set.h"

#include <fmt/format.h>

#include <limits>

#include "platform/util/errors/invariant.h"
#include "platform/util/errors/strings.h"

namespace pavlet::pflag {
namespace {

// A count flag given without a value stores this text, which the count
// value reads as "one more".
constexpr std::string_view kCountIncrement = "+1";

// Accepts any text, the empty one included, so "--host=" sets the host to empty.
class StringValue : public Value {
 public:
  explicit StringValue(std::string* target) : target_(target) {}
  Error Set(std::string_view text) override {
    *target_ = std::string(text);
    return {};
  }
  std::string String() const override { return *target_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* target_;
};

class IntValue : public Value {
 public:
  explicit IntValue(std::int64_t* target) : target_(target) {}
  // The target is written only on success, so a refused text leaves it at its previous value.
  Error Set(std::string_view text) override {
    auto v = ParseInt(text);
    if (!v) return v.error();
    *target_ = *v;
    return {};
  }
  std::string String() const override { return std::to_string(*target_); }
  std::string Type() const override { return "int"; }

 private:
  std::int64_t* target_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* target) : target_(target) {}
  Error Set(std::string_view text) override {
    auto v = ParseBool(text);
    if (!v) return v.error();
    *target_ = *v;
    return {};
  }
  std::string String() const override { return *target_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }

 private:
  bool* target_;
};

class CountValue : public Value {
 public:
  explicit CountValue(int* target) : target_(target) {}
  // The increment text stops at int's maximum instead of overflowing. Any other text replaces the
  // count and must fit 32 bits.
  Error Set(std::string_view text) override {
    if (text == kCountIncrement) {
      if (*target_ < std::numeric_limits<int>::max()) ++*target_;
      return {};
    }
    auto v = ParseInt(text, 32);
    if (!v) return v.error();
    *target_ = static_cast<int>(*v);
    return {};
  }
  std::string String() const override { return std::to_string(*target_); }
  std::string Type() const override { return "count"; }

 private:
  int* target_;
};

Error NumError(std::string_view fn, std::string_view text, std::string_view why) {
  return Error::Plain(fmt::format("strconv.{}: parsing {}: {}", fn, Quote(text), why));
}

char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Letters map to 10..35 and anything else to 99, so the caller's single check d >= base rejects
// every character outside the base.
int DigitValue(char c) {
  c = LowerAscii(c);
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  return 99;
}

// "_" may only separate digits (a base prefix counts as a digit), so "1__2",
// "_1" and "1_" are rejected while "0x_1f" and "1_000" are accepted.
bool UnderscoresOk(std::string_view s) {
  // saw holds the class of the previous character: '^' for the start, '0' for a digit, '_' for an
  // underscore, '!' for anything else. A base prefix counts as a digit.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = LowerAscii(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = LowerAscii(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

Result<std::int64_t> ParseInt(std::string_view text, int bits) {
  constexpr std::string_view kFn = "ParseInt";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(NumError(kFn, text, "invalid syntax"));
  const std::string_view digits_with_prefix = s;

  // "0b", "0o" or "0x" followed by at least one character selects base 2, 8 or 16. Any other
  // leading zero means octal and is dropped, so "017" is 15 and "0" is zero. A bare "0x" reads as
  // octal and fails on 'x'.
  int base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? LowerAscii(s[1]) : '\0';
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }

  // The magnitude may reach 2^(bits-1) for the most negative value.
  const std::uint64_t limit = std::uint64_t{1} << (bits - 1);
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return Fail(NumError(kFn, text, "invalid syntax"));
    // The check runs before multiplying, so n never exceeds limit. With bits=32, limit is 2^31, so
    // the magnitude may reach 2147483648 but no more.
    if (n > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      return Fail(NumError(kFn, text, "value out of range"));
    }
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // Underscores are skipped while summing and checked afterwards on the text after the sign,
  // prefix included.
  if (underscores && !UnderscoresOk(digits_with_prefix)) {
    return Fail(NumError(kFn, text, "invalid syntax"));
  }
  // The magnitude 2^(bits-1) is valid only when negative: at 64 bits "-9223372036854775808" parses
  // but "9223372036854775808" is out of range.
  if (!negative && n == limit) return Fail(NumError(kFn, text, "value out of range"));
  if (negative) return static_cast<std::int64_t>(0 - n);
  return static_cast<std::int64_t>(n);
}

// Uses the same sign and 64-bit range rules as ParseInt, but takes plain decimal digits only, so
// "010" is 10 and "0x1F" is invalid syntax.
Result<std::int64_t> ParseDecimalInt(std::string_view text) {
  constexpr std::string_view kFn = "ParseInt";
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(NumError(kFn, text, "invalid syntax"));
  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Fail(NumError(kFn, text, "invalid syntax"));
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (limit - d) / 10) return Fail(NumError(kFn, text, "value out of range"));
    n = n * 10 + d;
  }
  if (!negative && n == limit) return Fail(NumError(kFn, text, "value out of range"));
  return negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

// Only these exact spellings are accepted; "yes", "TrUe" or an empty text fail.
Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return Fail(NumError("ParseBool", text, "invalid syntax"));
}

std::string Flag::DisplayName() const {
  if (shorthand != '\0') return fmt::format("-{}, --{}", shorthand, name);
  return "--" + name;
}

// The value's refusal is reduced to its text inside a new plain error, and changed is set only
// after a successful store. For example, "dir" for config gives: invalid argument "dir" for "-c,
// --config" flag: must be a path to a file.
Error SetFlag(Flag& flag, std::string_view value) {
  if (Error err = flag.value->Set(value)) {
    return Error::Plain(fmt::format("invalid argument {} for {} flag: {}", Quote(value),
                                    Quote(flag.DisplayName()), err.Text()));
  }
  flag.changed = true;
  return {};
}

void FlagSet::String(std::string* target, std::string name, char shorthand, std::string usage) {
  auto v = std::make_unique<StringValue>(target);
  Value* raw = v.get();
  Add(raw, std::move(v), std::move(name), shorthand, std::move(usage), "");
}

void FlagSet::Int(std::int64_t* target, std::string name, char shorthand, std::string usage) {
  auto v = std::make_unique<IntValue>(target);
  Value* raw = v.get();
  Add(raw, std::move(v), std::move(name), shorthand, std::move(usage), "");
}

void FlagSet::Bool(bool* target, std::string name, char shorthand, std::string usage) {
  auto v = std::make_unique<BoolValue>(target);
  Value* raw = v.get();
  // A bool given bare stores "true"; the string and int adders store nothing for a bare flag.
  Add(raw, std::move(v), std::move(name), shorthand, std::move(usage), "true");
}

void FlagSet::Count(int* target, std::string name, char shorthand, std::string usage) {
  auto v = std::make_unique<CountValue>(target);
  Value* raw = v.get();
  Add(raw, std::move(v), std::move(name), shorthand, std::move(usage),
      std::string(kCountIncrement));
}

// The set keeps only the pointer, so the caller's value must outlive the set.
void FlagSet::Var(Value* value, std::string name, char shorthand, std::string usage) {
  Add(value, nullptr, std::move(name), shorthand, std::move(usage), "");
}

void FlagSet::Add(Value* value, std::unique_ptr<Value> owned, std::string name, char shorthand,
                  std::string usage, std::string no_value_text) {
  // Names that the parser could never match are refused here rather than
  // becoming flags nobody can set.
  bool bad_name = name.empty() || name[0] == '-' || name.find('=') != std::string::npos;
  bool bad_short = shorthand == '-' || shorthand == '=';
  bool taken = Lookup(name) != nullptr || (shorthand != '\0' && LookupShorthand(shorthand));
  // Clashes are checked only within this set. The condition is tested again below, so if Invariant
  // returns, a bad flag is skipped rather than added.
  Invariant(value != nullptr && !bad_name && !bad_short && !taken,
            "flag {} is unusable or clashes with one already defined", Quote(name));
  if (value == nullptr || bad_name || bad_short || taken) return;

  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->usage = std::move(usage);
  flag->value = value;
  flag->no_value_text = std::move(no_value_text);
  // The default shown in help is the value's text at definition time, so a target must already
  // hold its starting value.
  flag->default_text = value->String();
  flags_.push_back(std::move(flag));
  if (owned) owned_values_.push_back(std::move(owned));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char shorthand) const {
  if (shorthand == '\0') return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand == shorthand) return f.get();
  }
  return nullptr;
}

bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f != nullptr && f->changed;
}

}  // namespace pavlet::pflag
