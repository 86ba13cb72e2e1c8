#include "platform/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>  // spdlog's sink lock
#include <utility>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include "platform/line_writer.h"
#include "platform/text.h"
#include "platform/thread_annotations.h"

namespace platform::log {
namespace {

// Taken during static initialisation, which is as close to process start as a library gets.
const auto kProcessStart = std::chrono::system_clock::now();

std::atomic<Level> threshold{Level::kInfo};

const char* levelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kFatal:
      return "FATAL";
  }
  return "?";
}

const char* levelColour(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\x1b[37m";
    case Level::kInfo:
      return "\x1b[36m";
    case Level::kWarn:
      return "\x1b[33m";
    case Level::kError:
    case Level::kFatal:
      return "\x1b[31m";
  }
  return "";
}

spdlog::level::level_enum toSpdlog(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kFatal:
      return spdlog::level::critical;
  }
  return spdlog::level::info;
}

Level fromSpdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::kDebug;
    case spdlog::level::info:
      return Level::kInfo;
    case spdlog::level::warn:
      return Level::kWarn;
    case spdlog::level::err:
      return Level::kError;
    default:
      return Level::kFatal;
  }
}

// Coloured level and elapsed seconds: "\x1b[36m  INFO\x1b[0m [0003] ".
std::string linePrefix(Level level, int64_t seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%6s\x1b[0m [%04lld] ", levelColour(level), levelName(level),
                static_cast<long long>(seconds));
  return buf;
}

bool needsQuoting(std::string_view value) {
  if (value.empty()) return true;
  return std::any_of(value.begin(), value.end(), [](unsigned char c) {
    return c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f;
  });
}

// The part after the prefix: the padded message and the sorted fields. Control characters in the
// message are escaped: an entry is one line, whatever text (an encoder's standard error) it quotes.
std::string lineBody(std::string_view msg, const Fields& fields) {
  std::string body = EscapeControls(msg);
  if (body.size() < 25) body.append(25 - body.size(), ' ');
  std::vector<const Field*> sorted;
  for (const Field& f : fields) sorted.push_back(&f);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field* a, const Field* b) { return a->name < b->name; });
  for (const Field* f : sorted) {
    body += ' ';
    body += f->name;
    body += '=';
    if (needsQuoting(f->value)) {
      body += Quote(f->value);
    } else {
      body += f->value;
    }
  }
  return body;
}

// PrintLine's lines travel as spdlog's trace level, which no entry uses (Debug maps to debug), so
// they share the entries' sink and its lock.
constexpr auto kPlainLine = spdlog::level::trace;

// spdlog carries the body as its payload; this adds the level and the time of the entry.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    if (msg.level == kPlainLine) {
      dest.append(msg.payload.begin(), msg.payload.end());
      dest.push_back('\n');
      return;
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(msg.time - kProcessStart);
    std::string prefix = linePrefix(fromSpdlog(msg.level), std::max<int64_t>(0, elapsed.count()));
    dest.append(prefix.data(), prefix.data() + prefix.size());
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

std::shared_ptr<spdlog::logger> makeLogger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("pelvo", std::move(sink));
  logger->set_formatter(std::make_unique<LineFormatter>());
  logger->set_level(spdlog::level::trace);  // the threshold is ours
  logger->flush_on(spdlog::level::trace);   // a crash or _Exit must not lose a written line
  return logger;
}

// Lines queued for standard output at most; a reader further behind loses lines, not our time.
constexpr std::size_t kQueuedLines = 10000;

// Never destroyed: threads may still log while the process exits.
LineWriter& stdoutWriter() {
  static LineWriter* writer = new LineWriter(STDOUT_FILENO, kQueuedLines);
  return *writer;
}

// Hands each formatted line to the standard-output writer, so no caller waits for the reader.
// spdlog holds the sink's own lock around sink_it_; the writer's lock is taken inside it.
class QueuedStdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string_view line(formatted.data(), formatted.size());
    if (line.ends_with('\n')) line.remove_suffix(1);
    stdoutWriter().Push(line);
  }
  void flush_() override {}  // the writer's thread writes each line as soon as it can
};

std::shared_ptr<spdlog::logger> stdoutLogger() {
  return makeLogger(std::make_shared<QueuedStdoutSink>());
}

// Writes each line to a stream it owns a share of, so a thread still writing a line when the
// output is replaced does not outlive the stream.
class SharedStreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit SharedStreamSink(std::shared_ptr<std::ostream> out) : out_(std::move(out)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    out_->write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
    out_->flush();
  }
  void flush_() override { out_->flush(); }

 private:
  const std::shared_ptr<std::ostream> out_;
};

// Where entries go now. A leaf lock: held only to copy or swap the pointer, never while logging
// (the logger itself is thread-safe), so no other lock is taken under it.
struct Current {
  Mutex mutex;
  std::shared_ptr<spdlog::logger> logger GUARDED_BY(mutex) = stdoutLogger();
};

// Never destroyed: threads may still log while the process exits.
Current& current() {
  static Current* c = new Current;
  return *c;
}

std::shared_ptr<spdlog::logger> loggerNow() {
  Current& c = current();
  MutexLock lock(c.mutex);
  return c.logger;
}

void use(std::shared_ptr<spdlog::logger> logger) {
  Current& c = current();
  std::shared_ptr<spdlog::logger> previous;  // let go outside the lock: it may flush its sink
  {
    MutexLock lock(c.mutex);
    previous = std::exchange(c.logger, std::move(logger));
  }
}

void write(Level level, std::string_view msg, const Fields& fields) {
  if (level < threshold.load(std::memory_order_relaxed)) return;
  std::string body = lineBody(msg, fields);
  loggerNow()->log(toSpdlog(level), spdlog::string_view_t(body.data(), body.size()));
}

}  // namespace

void SetLevel(Level level) { threshold.store(level); }
Level GetLevel() { return threshold.load(); }

void Debug(std::string_view msg, Fields fields) { write(Level::kDebug, msg, fields); }
void Info(std::string_view msg, Fields fields) { write(Level::kInfo, msg, fields); }
void Warn(std::string_view msg, Fields fields) { write(Level::kWarn, msg, fields); }
void Error(std::string_view msg, Fields fields) { write(Level::kError, msg, fields); }

void Fatal(std::string_view msg, Fields fields) {
  write(Level::kFatal, msg, fields);
  FlushAndExit(1);
}

void FlushAndExit(int status) {
  loggerNow()->flush();
  // Bounded: a reader that never reads again must not keep the process from ending.
  (void)stdoutWriter().Drain(std::chrono::seconds(2));
  std::fflush(nullptr);
  // No static destructors: other threads are still running, as they would be at a crash.
  std::_Exit(status);
}

void PrintLine(std::string_view line) {
  loggerNow()->log(kPlainLine, spdlog::string_view_t(line.data(), line.size()));
}

void SetOutput(std::ostream* out) {
  use(out ? makeLogger(std::make_shared<spdlog::sinks::ostream_sink_mt>(*out, true))
          : stdoutLogger());
}

void SetSharedOutput(std::shared_ptr<std::ostream> out) {
  use(out ? makeLogger(std::make_shared<SharedStreamSink>(std::move(out))) : stdoutLogger());
}

std::string FormatLine(Level level, int64_t secondsSinceStart, std::string_view msg,
                       const Fields& fields) {
  return linePrefix(level, secondsSinceStart) + lineBody(msg, fields);
}

}  // namespace platform::log
