/*
 * Parses Go-style command-line options into typed storage registered beforehand with Int, String
 * and Bool. Each registration puts a heap Option in a name-ordered map and returns a pointer into
 * its value. Parse then walks the arguments with parseOne, one option per call, and writes parsed
 * values through those same slots; what follows the options is kept for Args. Errors go through
 * fail, which prints the message and then the listing that Usage and PrintDefaults build from the
 * same map.
 */
#include "platform/flag.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <variant>

#include "platform/text.h"

namespace platform::flag {
namespace {

const char* const kParseError = "parse error";
const char* const kRangeError = "value out of range";

// Integer syntax with an optional sign and base prefix: 0x/0X hex, 0o/0O or a leading 0 octal,
// 0b/0B binary. Returns an error text, or nullptr on success.
const char* parseInt(const std::string& text, int64_t& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix is looked for only with two or more characters, so "0" alone stays decimal zero while
  // "010" is octal 8 and "0x1F" is hex 31.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // A sign or prefix with no digits after it, such as "-" or "0x", is a parse error.
  if (s.empty()) return kParseError;
  unsigned __int128 magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    int digit;
    // Letters map to 10 through 35 in either case, and the base check below rejects any that are
    // too large, e.g. 'g' in hex or '8' in octal.
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'z')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      digit = c - 'A' + 10;
    else
      return kParseError;
    if (digit >= base) return kParseError;
    // Once past 2^63 the value is out of range whatever follows, so accumulation stops and the
    // 128-bit magnitude cannot itself overflow; later characters are still checked, so
    // "99999999999999999999x" is a parse error rather than a range error.
    if (!overflow) {
      magnitude = magnitude * base + digit;
      if (magnitude > static_cast<unsigned __int128>(INT64_MAX) + 1) overflow = true;
    }
  }
  // The negative side reaches one further: "-9223372036854775808" has magnitude INT64_MAX+1, equal
  // to the limit, and converts to INT64_MIN.
  unsigned __int128 limit = static_cast<unsigned __int128>(INT64_MAX) + (negative ? 1 : 0);
  if (overflow || magnitude > limit) return kRangeError;
  // Negation is done in 128 bits because the magnitude of INT64_MIN does not fit in int64_t.
  out = negative ? static_cast<int64_t>(-static_cast<__int128>(magnitude))
                 : static_cast<int64_t>(magnitude);
  return nullptr;
}

// Only these six spellings per value are accepted; anything else, such as "yes", is a parse error.
const char* parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return nullptr;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return nullptr;
  }
  return kParseError;
}

}  // namespace

// The alternative held in value fixes the option's type: parseOne dispatches on it and
// PrintDefaults names it from it.
struct FlagSet::Option {
  std::string name;
  std::string usage;
  // Storage handed out by Int/String/Bool; the default is kept for the listing.
  std::variant<int64_t, std::string, bool> value;
  std::variant<int64_t, std::string, bool> defaultValue;
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}

int64_t* FlagSet::Int(const std::string& name, int64_t value, const std::string& usage) {
  // Redefining a name aborts before anything in the map is replaced.
  if (options_.count(name)) std::abort();
  // The Option sits on the heap behind a shared_ptr, so the pointer returned into its value stays
  // put however the map changes later.
  auto option = std::make_shared<Option>(Option{name, usage, value, value});
  options_[name] = option;
  return &std::get<int64_t>(option->value);
}

std::string* FlagSet::String(const std::string& name, const std::string& value,
                             const std::string& usage) {
  if (options_.count(name)) std::abort();
  auto option = std::make_shared<Option>(Option{name, usage, value, value});
  options_[name] = option;
  return &std::get<std::string>(option->value);
}

bool* FlagSet::Bool(const std::string& name, bool value, const std::string& usage) {
  if (options_.count(name)) std::abort();
  auto option = std::make_shared<Option>(Option{name, usage, value, value});
  options_[name] = option;
  return &std::get<bool>(option->value);
}

ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  // args_ is a copy, so the caller's vector need not outlive parsing; pos_ restarts at 0 on every
  // call.
  args_ = args;
  pos_ = 0;
  ParseResult result = ParseResult::kOk;
  while (parseOne(result)) {
  }
  // On help or error rest_ is not touched and keeps whatever an earlier Parse left in it.
  if (result == ParseResult::kOk) rest_.assign(args_.begin() + pos_, args_.end());
  return result;
}

bool FlagSet::parseOne(ParseResult& result) {
  if (pos_ >= args_.size()) return false;
  const std::string& arg = args_[pos_];
  // Too short or no leading dash ends the options without consuming anything, so "-" alone and an
  // empty string become arguments.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the options and is consumed
      ++pos_;
      return false;
    }
  }
  std::string name = arg.substr(dashes);
  // A third dash as in "---port", or a name starting with '=' as in "-=1", is bad syntax.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    fail("bad flag syntax: " + arg);
    result = ParseResult::kError;
    return false;
  }
  ++pos_;

  bool hasValue = false;
  std::string value;
  // The split is at the first '=', so "-binDir=/x=y" gives the value "/x=y"; an explicit empty
  // value as in "-port=" still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  auto it = options_.find(name);
  if (it == options_.end()) {
    // Help is recognized only when no option has that name, so a defined -h parses normally;
    // "-help=x" also prints usage, since the value was already cut off.
    if (name == "help" || name == "h") {
      Usage();
      result = ParseResult::kHelp;
      return false;
    }
    fail("flag provided but not defined: -" + name);
    result = ParseResult::kError;
    return false;
  }
  Option& option = *it->second;

  if (auto* b = std::get_if<bool>(&option.value)) {
    // A bool never takes the next argument: "-v false" leaves "false" as an argument.
    if (!hasValue) {
      *b = true;
      return true;
    }
    bool parsed;
    if (const char* err = parseBool(value, parsed)) {
      fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + err);
      result = ParseResult::kError;
      return false;
    }
    *b = parsed;
    return true;
  }

  // A non-bool takes the next argument whatever it looks like, so "-port -5" sets -5 and "-binDir
  // -v" sets the string "-v".
  if (!hasValue && pos_ < args_.size()) {
    value = args_[pos_++];
    hasValue = true;
  }
  if (!hasValue) {
    fail("flag needs an argument: -" + name);
    result = ParseResult::kError;
    return false;
  }
  // Past the bool branch only int64_t and string remain, hence the plain else.
  if (auto* i = std::get_if<int64_t>(&option.value)) {
    int64_t parsed;
    if (const char* err = parseInt(value, parsed)) {
      fail("invalid value " + Quote(value) + " for flag -" + name + ": " + err);
      result = ParseResult::kError;
      return false;
    }
    *i = parsed;
  } else {
    std::get<std::string>(option.value) = value;
  }
  return true;
}

// Every error path prints its one-line message and then the whole usage listing.
void FlagSet::fail(const std::string& message) {
  *out_ << message << "\n";
  Usage();
}

void FlagSet::Usage() const {
  *out_ << "Usage of " << name_ << ":\n";
  PrintDefaults();
}

void FlagSet::PrintDefaults() const {
  for (const auto& [name, option] : options_) {
    std::string line = "  -" + name;
    // Bools get no type word, so only they can stay within four characters: "  -v" keeps its help
    // on the same line, "  -on" does not.
    if (std::holds_alternative<int64_t>(option->value)) line += " int";
    if (std::holds_alternative<std::string>(option->value)) line += " string";
    // A short bare name keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the help text is followed by the same indent, so continuation lines line up
    // under the first.
    for (char c : option->usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // Zero defaults (0, empty string, false) are left out; a string default goes through Quote, so
    // embedded quotes show escaped.
    if (auto* i = std::get_if<int64_t>(&option->defaultValue); i && *i != 0) {
      line += " (default " + std::to_string(*i) + ")";
    } else if (auto* s = std::get_if<std::string>(&option->defaultValue); s && !s->empty()) {
      line += " (default " + Quote(*s) + ")";
    } else if (auto* b = std::get_if<bool>(&option->defaultValue); b && *b) {
      line += " (default true)";
    }
    *out_ << line << "\n";
  }
}

void ParseOrExit(FlagSet& flags, int argc, char** argv) {
  // argv[0], the program name, is skipped; with argc 0 the vector is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case ParseResult::kOk:
      return;
    case ParseResult::kHelp:
      std::exit(0);
    case ParseResult::kError:
      std::exit(2);
  }
}

}  // namespace platform::flag
