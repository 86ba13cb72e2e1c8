#pragma once
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

// The process's one levelled logger. Each entry is one line:
//
//    INFO [0003] Server Starting...        port=8080
//
// level name right-aligned in six columns and coloured, whole seconds since process start, the
// message padded to 25 columns, then the fields as name=value in name order.
// Every function here is safe to call from any thread.
namespace platform::log {

enum class Level { kDebug, kInfo, kWarn, kError, kFatal };

struct Field {
  std::string name;
  std::string value;
};
using Fields = std::vector<Field>;

// Entries below the threshold are dropped. The default threshold is Info.
void SetLevel(Level level);
Level GetLevel();

void Debug(std::string_view msg, Fields fields = {});
void Info(std::string_view msg, Fields fields = {});
void Warn(std::string_view msg, Fields fields = {});
void Error(std::string_view msg, Fields fields = {});
// Writes the entry, flushes, and ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view msg, Fields fields = {});
// Writes out every entry and line still pending (bounded) and ends the process with status,
// without running static destructors while other threads still work.
[[noreturn]] void FlushAndExit(int status);

// Writes `line` and a newline as it is, whatever the threshold, to where entries go. Everything
// the service prints on standard output that is not an entry (diagnostic lines, the request log)
// goes through here, so it interleaves with entries only by whole lines and SetOutput captures or
// silences it too.
void PrintLine(std::string_view line);

// Sends entries and printed lines to `out` instead of standard output; nullptr restores standard
// output. The stream must outlive its use. Meant for tests and fuzz targets.
void SetOutput(std::ostream* out);
// As SetOutput, for a stream that threads may still be writing to when it is replaced: each
// writer keeps it alive until its line is out.
void SetSharedOutput(std::shared_ptr<std::ostream> out);

// The line for one entry, without the trailing newline. Fields are sorted by name; a value with
// a space, quote or '=' in it, or an empty one, is written in double quotes with escapes.
std::string FormatLine(Level level, int64_t secondsSinceStart, std::string_view msg,
                       const Fields& fields);

}  // namespace platform::log
