#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// Command-line options with the single-dash syntax of the Go toolchain:
//   -name value, -name=value, --name (a bool takes no separate value: -v, -v=false).
// Parsing stops at the first argument that is not an option, or after "--".
// -h and -help print the usage listing unless defined as options of their own.
namespace platform::flag {

enum class ParseResult {
  kOk,
  kHelp,   // -h / -help: usage printed; the caller exits 0
  kError,  // unknown option or bad value: message and usage printed; the caller exits 2
};

class FlagSet {
 public:
  // `name` is shown in the usage header "Usage of <name>:".
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns storage holding the default until Parse sets it; the pointer stays valid for
  // the life of the set. Defining a name twice is a programming error and aborts.
  int64_t* Int(const std::string& name, int64_t value, const std::string& usage);
  std::string* String(const std::string& name, const std::string& value, const std::string& usage);
  bool* Bool(const std::string& name, bool value, const std::string& usage);

  // Parses the arguments that follow the program name. Messages and the usage listing go to the
  // output stream (standard error unless SetOutput changed it).
  ParseResult Parse(const std::vector<std::string>& args);

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" followed by PrintDefaults.
  void Usage() const;
  // One entry per option in name order: type, help text and non-zero default.
  void PrintDefaults() const;
  void SetOutput(std::ostream* out) { out_ = out; }

 private:
  struct Option;
  // Parses one option at args_[pos_]; returns false when options end or on failure.
  bool parseOne(ParseResult& result);
  void fail(const std::string& message);

  std::string name_;
  std::ostream* out_;
  std::map<std::string, std::shared_ptr<Option>> options_;  // name order, as the listing wants
  std::vector<std::string> args_;
  size_t pos_ = 0;
  std::vector<std::string> rest_;
};

// Parses argv[1..] and ends the process like a command-line tool would: exit status 0 after the
// usage for -h/-help, 2 after an error message.
void ParseOrExit(FlagSet& flags, int argc, char** argv);

}  // namespace platform::flag
