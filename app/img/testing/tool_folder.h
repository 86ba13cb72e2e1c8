#pragma once
// A folder of tools for tests and benchmarks that run encoders: each tool is the real encoder (a
// link to it) or a shell script standing in for it. Every script records its call before it does
// anything else, in the one call log that Calls() reads back.
#include <filesystem>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/img/testing/encoders.h"

namespace util::testing {

// One run of a script of a ToolFolder.
struct ToolCall {
  std::string tool;  // the script's file name
  std::string cwd;   // the folder it ran in
  std::vector<std::string> args;

  // "tool arg arg": how a test spells the calls it expects when no argument holds a space.
  std::string Line() const;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
  friend void PrintTo(const ToolCall& call, std::ostream* os) { *os << call.Line(); }
};

// The folder is made (with its parents) at construction and left, with what is in it, to the
// scratch folder around it. A failure is said on stderr and returned, as in
// platform/testing/files.h, so that a test sees why its tools are missing.
class ToolFolder {
 public:
  // realDir: where the real encoders are, for LinkReal and "$REAL".
  explicit ToolFolder(std::filesystem::path dir, std::filesystem::path realDir = EncoderDir());
  ToolFolder(const ToolFolder&) = delete;
  ToolFolder& operator=(const ToolFolder&) = delete;

  const std::string& Dir() const { return dir_; }

  // Links each named tool to the real encoder, replacing whatever stood at its name. "" when
  // every one is linked; else which are missing and how to provide them (MissingEncoders).
  std::string LinkReal(const std::vector<std::string_view>& tools = {std::begin(kEncoderNames),
                                                                     std::end(kEncoderNames)});
  // Writes tool as a script that records its call, then runs body with the call's arguments; in
  // body, "$REAL" is the real encoder of that name ("" when there is none). A link standing at
  // that name is replaced, never written through. Returns the script's path.
  std::string Fake(std::string_view tool, std::string_view body = "");

  // Every call recorded so far, oldest first. Each call is appended in one write, so calls of
  // scripts running at once never mix.
  std::vector<ToolCall> Calls() const;
  void ClearCalls();

 private:
  std::string dir_;
  std::filesystem::path realDir_;
  std::string callLog_;
};

}  // namespace util::testing
