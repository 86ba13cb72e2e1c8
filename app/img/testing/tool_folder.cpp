#include "app/img/testing/tool_folder.h"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "platform/testing/files.h"

namespace util::testing {
namespace {

namespace fs = std::filesystem;

// text in single quotes, for a shell: a quote inside ends the quoting, is escaped, and restarts it.
std::string shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The record of one call, one line per field: "call TOOL", "cwd DIR", then "arg A" for each
// argument. It is built whole and printed at once, so that it reaches the log in one write.
std::string recordCallTo(const std::string& callLog) {
  return "_call=\"call ${0##*/}\ncwd $PWD\"\n"
         "for _arg in \"$@\"; do _call=\"$_call\narg $_arg\"; done\n"
         "printf '%s\\n' \"$_call\" >> " +
         shellQuoted(callLog) + "\n";
}

}  // namespace

std::string ToolCall::Line() const {
  std::string line = tool;
  for (const std::string& arg : args) line += " " + arg;
  return line;
}

ToolFolder::ToolFolder(fs::path dir, fs::path realDir)
    : dir_(std::move(dir).string()),
      realDir_(std::move(realDir)),
      callLog_((fs::path(dir_) / "calls.log").string()) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) std::fprintf(stderr, "cannot make %s: %s\n", dir_.c_str(), ec.message().c_str());
}

std::string ToolFolder::LinkReal(const std::vector<std::string_view>& tools) {
  std::string missing;
  for (std::string_view tool : tools) {
    std::error_code ec;
    const fs::path real = fs::canonical(realDir_ / tool, ec);
    if (ec) {
      missing.append(missing.empty() ? "" : ", ").append(tool);
      continue;
    }
    const fs::path link = fs::path(dir_) / tool;
    fs::remove(link, ec);
    fs::create_symlink(real, link, ec);
    if (ec) return "cannot link " + link.string() + ": " + ec.message();
  }
  if (missing.empty()) return "";
  return missing + " missing in " + realDir_.string() + ": run scripts/tools.sh " +
         realDir_.string() + " or set PELVO_BIN_DIR";
}

std::string ToolFolder::Fake(std::string_view tool, std::string_view body) {
  std::error_code ec;
  const fs::path real = fs::canonical(realDir_ / tool, ec);
  return platform::testing::WriteScript(dir_, tool,
                                        recordCallTo(callLog_) +
                                            "REAL=" + shellQuoted(ec ? "" : real.string()) + "\n" +
                                            std::string(body));
}

std::vector<ToolCall> ToolFolder::Calls() const {
  std::vector<ToolCall> calls;
  std::ifstream log(callLog_);
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("call ")) {
      calls.push_back({line.substr(5), "", {}});
      continue;
    }
    if (calls.empty()) continue;  // every record starts with its call line
    ToolCall& call = calls.back();
    if (line.starts_with("cwd ") && call.cwd.empty() && call.args.empty()) {
      call.cwd = line.substr(4);
    } else if (line.starts_with("arg ")) {
      call.args.push_back(line.substr(4));
    } else if (!call.args.empty()) {
      call.args.back() += "\n" + line;  // an argument with a line break in it
    }
  }
  return calls;
}

void ToolFolder::ClearCalls() {
  std::error_code ec;
  fs::remove(callLog_, ec);
}

}  // namespace util::testing
