// A randomized soak of a real service through its wire contract, with an oracle. Several clients
// include, compress (in place, WebP in place, into an output folder, at a target size), restore,
// remove, compress synchronously and fetch pictures at random, while a "user" replaces, appends to,
// deletes and recreates the same files, and the service is killed (SIGKILL) and started again on
// its cache now and then. The oracle remembers every version of every file the user wrote; a
// version may disappear only when the user himself displaced exactly those bytes. After the run
// the service is killed once more and started again (so its recovery runs), everything is
// included and restored, and then every version still owed must be at its path or in
// CACHE/backup, no scratch file or plan may be left, and every result must decode.
//
//   SOAK_SEED     the seed of every choice the test makes (default: a random one, printed)
//   SOAK_SECONDS  how long the clients run (default 45)
//   SOAK_KEEP     set: the scratch folder stays after a passing run too (a failing run always
//                 keeps it, with the service's log and the whole operation log)
//
// Only what the test decides follows the seed: which operation, on what, with which options.
// How the threads interleave with each other and with the service does not, so a seed that found
// a loss makes it likely again, not certain.
#include <fcntl.h>
#include <gif_lib.h>
#include <signal.h>
#include <stdio.h>  // renameat2 and its flags
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/img/img.h"
#include "app/img/img_decode.h"
#include "app/img/png_encode.h"
#include "app/img/testing/encoders.h"
#include "app/img/testing/jpeg.h"
#include "app/img/testing/photo.h"
#include "app/rpcpb/rpc.pb.h"
#include "cmd/core/testing/core_child.h"
#include "platform/grpcweb/codec.h"
#include "platform/process.h"
#include "platform/testing/grpcweb_frames.h"
#include "platform/testing/http_client.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::testing::Client;

constexpr int kClients = 5;
// About every this long the service is killed and started again.
constexpr double kRestartEverySeconds = 15;
constexpr size_t kRingSize = 60;
// Lost versions whose story the failure report tells, line by line.
constexpr size_t kStoriesTold = 5;
// Far beyond a healthy call: only there so that a hung service cannot hang the run (such calls
// are counted as unanswered).
constexpr auto kCallTimeout = 60s;
// A client's pause between two operations, at most: compressions get time to start and overlap
// with the user's edits instead of only queueing.
constexpr int kPaceMs = 15;
// JPEG and GIF pictures; PNGs are smaller, as their two encoders take many times as long.
constexpr int kWidth = 300, kHeight = 200;
constexpr int kPngWidth = 180, kPngHeight = 120;

// The pictures of the folder: JPEG, PNG and GIF, small enough that an encoder takes tens of ms.
const std::vector<std::string>& fileNames() {
  static const std::vector<std::string> kNames = {
      "beach.jpg", "cat.jpg",   "dunes.jpg",  "forest.jpg", "harbour.jpg", "market.jpg",
      "map.png",   "chart.png", "screen.png", "logo.png",   "wave.gif",    "spinner.gif"};
  return kNames;
}

uint64_t soakSeed() {
  if (const char* seed = std::getenv("SOAK_SEED"); seed != nullptr && *seed != '\0')
    return std::strtoull(seed, nullptr, 10);
  std::random_device device;
  return (uint64_t(device()) << 32 | device()) % 1000000000000ull;  // short enough to copy
}

double soakSeconds() {
  const char* seconds = std::getenv("SOAK_SECONDS");
  return seconds != nullptr && std::atof(seconds) > 0 ? std::atof(seconds) : 45;
}

// ---- Content keys: two independent 64-bit hashes and the length, so distinct versions never
// share a key in practice and the oracle need not keep every version's bytes.

struct Key {
  uint64_t fnv = 0, other = 0, size = 0;
  auto operator<=>(const Key&) const = default;
};

Key keyOf(std::string_view bytes) {
  uint64_t fnv = 14695981039346656037ull;
  for (const unsigned char c : bytes) {
    fnv ^= c;
    fnv *= 1099511628211ull;
  }
  return {fnv, std::hash<std::string_view>()(bytes), bytes.size()};
}

// ---- Pictures.

std::string jpegOf(unsigned seed) {
  const util::testing::Picture picture{kWidth, kHeight, 3, JCS_RGB,
                                       util::testing::PhotoRgb(kWidth, kHeight, seed)};
  const std::vector<uint8_t> bytes = util::testing::EncodeJpeg(picture, {.quality = 92});
  return {bytes.begin(), bytes.end()};
}

std::string pngOf(unsigned seed) {
  img::Image image(kPngWidth, kPngHeight, img::ColorType::kRGB, 8);
  const std::vector<uint8_t> rgb = util::testing::PhotoRgb(kPngWidth, kPngHeight, seed);
  std::copy(rgb.begin(), rgb.end(), image.Bytes().begin());
  auto [bytes, err] = img::PNGImageToBytes(image);
  EXPECT_FALSE(err) << err.Text();
  return {bytes.begin(), bytes.end()};
}

int appendToString(GifFileType* gif, const GifByteType* data, int length) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), length);
  return length;
}

// The photo on a 6 x 6 x 6 colour cube.
std::string gifOf(unsigned seed) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, appendToString, &err);
  ColorMapObject* map = GifMakeMapObject(256, nullptr);
  for (int i = 0; i < 256; ++i) {
    const int cube = std::min(i, 215);
    map->Colors[i] = {uint8_t(cube / 36 * 51), uint8_t(cube / 6 % 6 * 51), uint8_t(cube % 6 * 51)};
  }
  EGifPutScreenDesc(gif, kWidth, kHeight, 8, 0, map);
  EGifPutImageDesc(gif, 0, 0, kWidth, kHeight, false, nullptr);
  const std::vector<uint8_t> rgb = util::testing::PhotoRgb(kWidth, kHeight, seed);
  std::vector<GifPixelType> line(kWidth);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const uint8_t* p = &rgb[(size_t(y) * kWidth + x) * 3];
      line[x] = GifPixelType(p[0] * 6 / 256 * 36 + p[1] * 6 / 256 * 6 + p[2] * 6 / 256);
    }
    EGifPutLine(gif, line.data(), kWidth);
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// A new picture for name, in the format its extension says.
std::string pictureFor(const std::string& name, unsigned seed) {
  if (name.ends_with(".png")) return pngOf(seed);
  if (name.ends_with(".gif")) return gifOf(seed);
  return jpegOf(seed);
}

// ---- Files.

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Everything the open file holds now, from its start.
std::optional<std::string> readFd(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  std::string bytes(size_t(info.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  bytes.resize(done);
  return bytes;
}

bool writeNewFile(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  return ::close(fd) == 0 && done == bytes.size();
}

// A version-4 UUID as the first 36 characters: the shape of every name the service writes under
// before its rename.
bool looksLikeScratchName(std::string_view name) {
  if (name.size() < 36) return false;
  for (size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return name[14] == '4' && std::strchr("89abAB", name[19]) != nullptr;
}

std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::string errnoText(int code) { return std::strerror(code); }

// ---- The wire.

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(char(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One gRPC-Web call's answer.
struct Reply {
  bool answered = false;  // a whole response with its trailer arrived
  int code = -1;          // grpc-status
  std::string message;    // grpc-message, decoded
  std::vector<std::string> messages;

  bool Ok() const { return answered && code == 0; }
  std::string Failure() const {
    if (!answered) return "no answer";
    return "status " + std::to_string(code) + " " + message;
  }
};

Reply replyOf(const platform::testing::Response& response) {
  Reply reply;
  if (response.status != 200) return reply;
  for (const auto& frame : platform::testing::ResponseFrames(response)) {
    if ((frame.flags & platform::grpcweb::kFlagTrailer) == 0) {
      reply.messages.push_back(frame.payload);
      continue;
    }
    reply.answered = true;
    size_t start = 0;
    while (start < frame.payload.size()) {
      size_t end = frame.payload.find("\r\n", start);
      if (end == std::string::npos) end = frame.payload.size();
      const std::string line = frame.payload.substr(start, end - start);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = line.substr(0, colon);
        const size_t at = line.find_first_not_of(' ', colon + 1);
        const std::string value = at == std::string::npos ? "" : line.substr(at);
        if (name == "grpc-status") reply.code = std::atoi(value.c_str());
        if (name == "grpc-message") reply.message = percentDecoded(value);
      }
      start = end + 2;
    }
  }
  return reply;
}

// One client's keep-alive connection, made again after a failed exchange or for a new service.
// Counts the calls that got no whole answer in `unanswered`.
class Caller {
 public:
  explicit Caller(std::atomic<int>& unanswered) : unanswered_(unanswered) {}

  Reply Call(int port, std::string_view method, const google::protobuf::Message& request) {
    Client& client = connected(port);
    const std::string call = platform::testing::GrpcWebCall(
        "/Service/" + std::string(method),
        platform::grpcweb::EncodeDataFrame(request.SerializeAsString()));
    Reply reply = client.Send(call) ? replyOf(client.Read()) : Reply();
    if (!reply.answered) {
      ++unanswered_;
      client_.reset();
    }
    return reply;
  }

  platform::testing::Response Get(int port, const std::string& target) {
    platform::testing::Response response = connected(port).Do("GET", target);
    if (response.status == 0) {
      ++unanswered_;
      client_.reset();
    }
    return response;
  }

 private:
  Client& connected(int port) {
    if (client_ == nullptr || port_ != port || !client_->Connected()) {
      client_ = std::make_unique<Client>(uint16_t(port), kCallTimeout);
      port_ = port;
    }
    return *client_;
  }

  std::atomic<int>& unanswered_;
  std::unique_ptr<Client> client_;
  int port_ = 0;
};

template <typename Message>
std::optional<Message> lastMessage(const Reply& reply) {
  if (reply.messages.empty()) return std::nullopt;
  Message message;
  if (!message.ParseFromString(reply.messages.back())) return std::nullopt;
  return message;
}

// ---- The oracle.

// Every version of every file the user wrote, and which of them he let go himself. Thread-safe;
// mutex_ is a leaf, taken after a name's locks and never before another lock.
class Oracle {
 public:
  struct Version {
    std::string name;
    Key key;
    std::string label;       // "cat.jpg v3"
    std::string origin;      // what wrote it: "initial", or "t2 user-append at 12.345s"
    std::string releasedBy;  // empty while the service owes it
    size_t firstLine = 0;    // the operation log's length when it was written
  };

  // A new version of name now stands at its path; returns its label.
  std::string Wrote(const std::string& name, std::string_view bytes, const std::string& origin,
                    size_t logLine) {
    std::scoped_lock lock(mutex_);
    const Key key = keyOf(bytes);
    auto [at, added] = index_.emplace(std::pair(name, key), versions_.size());
    if (!added) {
      // The same bytes once more: one version, owed again.
      versions_[at->second].releasedBy.clear();
      versions_[at->second].firstLine = logLine;
      return versions_[at->second].label;
    }
    versions_.push_back(
        {name, key, name + " v" + std::to_string(++counts_[name]), origin, "", logLine});
    return versions_.back().label;
  }

  // The user displaced exactly these bytes from name (replaced, deleted or edited them): the
  // version they are, if any, is his own business from now on. Returns what they were.
  std::string Displaced(const std::string& name, std::string_view bytes, const std::string& how) {
    std::scoped_lock lock(mutex_);
    auto at = index_.find(std::pair(name, keyOf(bytes)));
    if (at == index_.end()) return "no version (" + std::to_string(bytes.size()) + " B)";
    Version& version = versions_[at->second];
    if (version.releasedBy.empty()) version.releasedBy = how;
    return version.label;
  }

  // The label of the version these bytes are, or "".
  std::string LabelOf(const std::string& name, std::string_view bytes) {
    std::scoped_lock lock(mutex_);
    auto at = index_.find(std::pair(name, keyOf(bytes)));
    return at == index_.end() ? "" : versions_[at->second].label;
  }

  std::vector<Version> All() {
    std::scoped_lock lock(mutex_);
    return versions_;
  }

 private:
  std::mutex mutex_;  // guards the three below; a leaf
  std::vector<Version> versions_;
  std::map<std::pair<std::string, Key>, size_t> index_;
  std::map<std::string, int> counts_;
};

// ---- The operation log: every operation and progress event as one line, the last ones kept
// apart for the failure report. Thread-safe; mutex_ is a leaf.
class OpLog {
 public:
  explicit OpLog(Clock::time_point start) : start_(start) {}

  // One finished operation of `who`, started at `began`.
  void Add(const std::string& who, const std::string& op, const std::string& target,
           const std::string& outcome, Clock::time_point began) {
    const double at = std::chrono::duration<double>(began - start_).count();
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    std::scoped_lock lock(mutex_);
    const uint64_t number = ++count_;
    char head[96];
    std::snprintf(head, sizeof head, "#%05llu %8.3fs %5.0fms %-4s %-13s ",
                  static_cast<unsigned long long>(number), at, took, who.c_str(), op.c_str());
    std::string line = head + target + " -> " + outcome;
    lines_.push_back(line);
    ring_.push_back(std::move(line));
    if (ring_.size() > kRingSize) ring_.pop_front();
    ++kinds_[op];
  }

  std::vector<std::string> Ring() {
    std::scoped_lock lock(mutex_);
    return {ring_.begin(), ring_.end()};
  }

  size_t Count() {
    std::scoped_lock lock(mutex_);
    return lines_.size();
  }

  // The first `count` lines naming `name` from line number `from` (0: the first line) on.
  std::vector<std::string> Mentioning(const std::string& name, size_t from, size_t count) {
    std::scoped_lock lock(mutex_);
    std::vector<std::string> found;
    for (size_t i = from; i < lines_.size() && found.size() < count; ++i) {
      if (lines_[i].find(name) != std::string::npos) found.push_back(lines_[i]);
    }
    return found;
  }

  std::map<std::string, int> Kinds() {
    std::scoped_lock lock(mutex_);
    return kinds_;
  }

  void WriteTo(const fs::path& path) {
    std::scoped_lock lock(mutex_);
    std::ofstream out(path);
    for (const std::string& line : lines_) out << line << '\n';
  }

 private:
  const Clock::time_point start_;
  std::mutex mutex_;  // guards the four below; a leaf
  uint64_t count_ = 0;
  std::vector<std::string> lines_;
  std::deque<std::string> ring_;
  std::map<std::string, int> kinds_;
};

std::string joinedLines(const std::vector<std::string>& lines, const std::string& indent) {
  std::string text;
  for (const std::string& line : lines) text += indent + line + "\n";
  return text;
}

// ---- One run of the service.

struct Life {
  int number = 0;
  std::optional<core::testing::Serving> serving;
  bool deathSeen = false;  // it ended by itself, and that was recorded
  std::jthread progress;   // last: stopped and joined before the rest goes
};

// The soak itself: the folders, the service's lives, the clients and the final check.
class Soak {
 public:
  Soak(fs::path root, uint64_t seed, double seconds)
      : root_(std::move(root)),
        seed_(seed),
        seconds_(seconds),
        start_(Clock::now()),
        log_(start_) {}

  ~Soak() {
    stopping_ = true;
    clients_.clear();
    if (life_ != nullptr) endLife();
  }

  // Runs everything; failures are reported to GoogleTest. True when nothing was found.
  bool Run();

 private:
  fs::path photos() const { return root_ / "photos"; }
  fs::path photosLink() const { return root_ / "photos-link"; }
  fs::path out() const { return root_ / "out"; }
  fs::path cache() const { return root_ / "cache"; }
  fs::path staging() const { return root_ / "staging"; }  // the user's temporary files
  fs::path trash() const { return root_ / "trash"; }      // what the user deleted, looked at first
  fs::path coreLog() const { return root_ / "core.log"; }

  void layFixture();
  bool startLife();
  void endLife();
  bool restart(const std::string& why);
  // Waits until `until`, watching the service: one that ends by itself is recorded as a failure
  // and started again, so the run goes on. False when it could not be started again.
  bool serveUntil(Clock::time_point until);
  // Whether the current life has ended without being killed here, not noticed before.
  bool diedByItself();
  void readProgress(std::stop_token stop, int life, std::unique_ptr<Client> stream);
  void recordEvent(int life, const CompressProgressResponse& event);
  // Includes paths with `caller` and remembers the ids handed out; the reply's outcome text.
  std::string include(Caller& caller, const std::vector<std::string>& paths);

  void clientLoop(int index);
  void oneOperation(int index, std::mt19937_64& random, Caller& caller);
  void includeOp(const std::string& who, std::mt19937_64& random, Caller& caller);
  void compressOp(const std::string& who, std::mt19937_64& random, Caller& caller);
  void restoreOp(const std::string& who, std::mt19937_64& random, Caller& caller);
  void removeOp(const std::string& who, std::mt19937_64& random, Caller& caller);
  void syncOp(const std::string& who, std::mt19937_64& random, Caller& caller);
  void getOp(const std::string& who, std::mt19937_64& random, Caller& caller);
  void replaceOp(const std::string& who, std::mt19937_64& random, unsigned pictureSeed);
  void appendOp(const std::string& who, std::mt19937_64& random);
  void deleteOp(const std::string& who, std::mt19937_64& random);
  void createOp(const std::string& who, std::mt19937_64& random, unsigned pictureSeed);

  // Random ids of the current life, up to `most`, and the names they stand for.
  std::vector<uint64_t> pickIds(std::mt19937_64& random, size_t most);
  std::string namesOf(const std::vector<uint64_t>& ids);
  std::string pickName(std::mt19937_64& random);
  std::string scratchFile(const fs::path& folder, const std::string& who);
  void record(const std::string& who, const std::string& op, const std::string& target,
              const std::string& outcome, Clock::time_point began) {
    log_.Add(who, op, target, outcome, began);
  }
  // A new version of name that `who` wrote by `op`, begun at `began`; its label.
  std::string wrote(const std::string& name, std::string_view bytes, const std::string& who,
                    const std::string& op, Clock::time_point began) {
    char at[32];
    std::snprintf(at, sizeof at, "%.3fs", std::chrono::duration<double>(began - start_).count());
    return oracle_.Wrote(name, bytes, who + " " + op + " at " + at, log_.Count());
  }

  // The last restart, Include and Restore; false when the service did not start again.
  bool finalPhase();
  void check();
  std::string figures(size_t lost, size_t lostInitial);

  const fs::path root_;
  const uint64_t seed_;
  const double seconds_;
  const Clock::time_point start_;
  OpLog log_;
  Oracle oracle_;

  // Clients hold it shared for each operation; a restart holds it exclusively, so no call is
  // under way while the service is killed and the ids are forgotten. Outermost lock of all.
  std::shared_mutex lifeMutex_;
  std::unique_ptr<Life> life_;  // replaced only with lifeMutex_ held exclusively
  std::atomic<int> port_{0};
  int lives_ = 0;  // main thread only
  // Set by a restart before it takes lifeMutex_: clients stop taking it, so a stream of shared
  // holders cannot starve the restart.
  std::atomic<bool> pausing_{false};
  std::atomic<bool> stopping_{false};

  // One per file name, held for a user's edit of that name and for a CompressSync in place of it,
  // so the oracle knows what stood there; after lifeMutex_, before restoreLocks_.
  std::map<std::string, std::mutex> nameLocks_;
  // One per file name, held for a Restore naming it and for a CompressSync in place of it, so
  // only the service's own compressions move that file during the CompressSync; taken in name
  // order, after nameLocks_.
  std::map<std::string, std::mutex> restoreLocks_;

  // The current life's ids: every one handed out (id -> base name) and those not removed.
  // idsMutex_ is a leaf.
  std::mutex idsMutex_;
  int idsLife_ = 0;
  std::map<uint64_t, std::string> names_;
  std::vector<uint64_t> live_;

  // Figures; statsMutex_ is a leaf.
  std::mutex statsMutex_;
  std::map<std::string, int> compressions_;  // "SUCCESS", "FAILED <text>" over every life
  std::map<std::string, int> edits_;
  std::set<std::string> blindNames_;  // names a plain rename replaced, its victim unknown
  std::atomic<int> displacedEdits_{0};
  std::atomic<int> unanswered_{0};   // calls without a whole answer: a hang or a death shows here
  int restarts_ = 0;                 // main thread only
  std::vector<std::string> deaths_;  // main thread only

  std::vector<std::jthread> clients_;
};

void Soak::layFixture() {
  for (const fs::path& folder : {photos(), out(), cache(), staging(), trash()})
    fs::create_directories(folder);
  fs::create_directory_symlink("photos", photosLink());
  unsigned seed = 1;
  for (const std::string& name : fileNames()) {
    const std::string bytes = pictureFor(name, seed++);
    ASSERT_TRUE(writeNewFile(photos() / name, bytes)) << name;
    oracle_.Wrote(name, bytes, "initial", 0);
    nameLocks_[name];
    restoreLocks_[name];
  }
}

bool Soak::startLife() {
  auto life = std::make_unique<Life>();
  life->number = ++lives_;
  // Through a shell that sends everything the service prints to one log for all its lives.
  life->serving.emplace(core::testing::ServeOnFreePort({
      .args = {"-binDir", util::testing::EncoderDir(), "-cacheDir", cache().string()},
      .out = core::testing::Stdout::kDiscarded,
      .wrapper = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >>'" + coreLog().string() + "' 2>&1"},
  }));
  core::testing::Child& core = life->serving->core;
  const int port = life->serving->port;
  if (!core::testing::ListensOn(core.Pid(), port)) {
    ADD_FAILURE() << "life " << life->number << ": the service did not start: " << core.err
                  << "\nits log: " << coreLog();
    return false;
  }
  // The progress stream is subscribed once its header is here: no event of this life is missed.
  auto stream = std::make_unique<Client>(uint16_t(port), kCallTimeout);
  stream->Send(platform::testing::GrpcWebCall("/Service/CompressProgress",
                                              platform::grpcweb::EncodeDataFrame("")));
  if (stream->ReadHeader().status != 200) {
    ADD_FAILURE() << "life " << life->number << ": no CompressProgress stream";
    return false;
  }
  {
    std::scoped_lock lock(idsMutex_);
    idsLife_ = life->number;
    names_.clear();
    live_.clear();
  }
  life->progress = std::jthread(
      [this, number = life->number, stream = std::move(stream)](std::stop_token stop) mutable {
        readProgress(stop, number, std::move(stream));
      });
  port_ = port;
  life_ = std::move(life);
  return true;
}

// Kills the service with its process group, as a crash or a power cut would.
void Soak::endLife() {
  diedByItself();
  core::testing::Child& core = life_->serving->core;
  if (core.Running()) ::kill(-core.Pid(), SIGKILL);
  core.WaitExit(30s);
  life_->progress.request_stop();  // after the kill: the stream's last events are read first
  life_->progress = std::jthread();
  life_.reset();
}

bool Soak::serveUntil(Clock::time_point until) {
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
    if (diedByItself() && !restart("after its death")) return false;
  }
  return true;
}

bool Soak::diedByItself() {
  if (life_->deathSeen) return false;
  const std::optional<int> status = life_->serving->core.WaitExit(0ms);
  if (!status) return false;
  life_->deathSeen = true;
  const std::string what = "life " + std::to_string(life_->number) + " ended by itself, status " +
                           std::to_string(*status);
  deaths_.push_back(what);
  record("main", "death", "life " + std::to_string(life_->number), what, Clock::now());
  return true;
}

bool Soak::restart(const std::string& why) {
  const auto began = Clock::now();
  pausing_ = true;
  std::unique_lock lock(lifeMutex_);
  endLife();
  const bool started = startLife();
  pausing_ = false;
  if (!started) {
    record("main", "restart", why, "the service did not start", began);
    return false;
  }
  ++restarts_;
  Caller caller(unanswered_);
  const std::string included = include(caller, {photos().string()});
  record("main", "restart", why, "life " + std::to_string(lives_) + ", " + included, began);
  return true;
}

void Soak::readProgress(std::stop_token stop, int life, std::unique_ptr<Client> stream) {
  std::string pending;
  for (;;) {
    std::optional<std::string> chunk = stream->ReadChunk(200ms);
    if (!chunk) {
      if (stop.stop_requested()) return;
      std::this_thread::sleep_for(10ms);  // at the end of the stream nothing waits in the read
      continue;
    }
    if (chunk->empty()) return;  // the last chunk
    pending += *chunk;
    std::string rest;
    for (const auto& frame : platform::testing::SplitFrames(pending, &rest)) {
      CompressProgressResponse event;
      if ((frame.flags & platform::grpcweb::kFlagTrailer) == 0 &&
          event.ParseFromString(frame.payload))
        recordEvent(life, event);
    }
    pending = std::move(rest);
  }
}

// Paths and texts for the log, shorter: the scratch folder's path as ROOT, the first line only.
std::string withoutRoot(std::string text, const fs::path& root) {
  const std::string prefix = root.string();
  for (size_t at; (at = text.find(prefix)) != std::string::npos;)
    text.replace(at, prefix.size(), "ROOT");
  text = text.substr(0, text.find('\n'));
  return text.size() > 100 ? text.substr(0, 100) + "..." : text;
}

// An error text as the figures count it: one kind for every path it may name.
std::string errorKind(const std::string& text, const fs::path& root) {
  static const std::regex kPath("(ROOT|" + util::testing::EncoderDir() + ")/[^ '\":]*");
  return std::regex_replace(withoutRoot(text, root), kPath, "PATH");
}

void Soak::recordEvent(int life, const CompressProgressResponse& event) {
  const auto now = Clock::now();
  std::string name = "?";
  {
    std::scoped_lock lock(idsMutex_);
    if (idsLife_ == life && names_.count(event.id()) > 0) name = names_[event.id()];
  }
  std::string outcome = CompressProgressResponse::Status_Name(event.status());
  if (event.status() == CompressProgressResponse::SUCCESS)
    outcome += " " + std::to_string(event.compressed_size()) + " B";
  if (event.status() == CompressProgressResponse::FAILED)
    outcome += " " + withoutRoot(event.error(), root_);
  if (event.status() != CompressProgressResponse::START) {
    std::scoped_lock lock(statsMutex_);
    ++compressions_[event.status() == CompressProgressResponse::SUCCESS
                        ? "SUCCESS"
                        : "FAILED " + errorKind(event.error(), root_)];
  }
  record("svc" + std::to_string(life), "progress", "id " + std::to_string(event.id()) + " " + name,
         outcome, now);
}

std::string Soak::include(Caller& caller, const std::vector<std::string>& paths) {
  IncludeRequest request;
  for (const std::string& path : paths) request.add_paths(path);
  const Reply reply = caller.Call(port_, "Include", request);
  if (!reply.Ok()) return reply.Failure();
  const std::optional<IncludeProgressResponse> done = lastMessage<IncludeProgressResponse>(reply);
  if (!done || !done->done()) return "no final message";
  std::scoped_lock lock(idsMutex_);
  for (const TaskImageInfo& image : done->images()) {
    names_[image.id()] = fs::path(image.path()).filename().string();
    live_.push_back(image.id());
  }
  return std::to_string(done->images_size()) + " new";
}

std::vector<uint64_t> Soak::pickIds(std::mt19937_64& random, size_t most) {
  std::scoped_lock lock(idsMutex_);
  std::vector<uint64_t> ids;
  const size_t count = std::min(most, live_.size());
  std::vector<uint64_t> pool = live_;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = std::uniform_int_distribution<size_t>(0, pool.size() - 1)(random);
    ids.push_back(pool[at]);
    pool.erase(pool.begin() + std::ptrdiff_t(at));
  }
  return ids;
}

std::string Soak::namesOf(const std::vector<uint64_t>& ids) {
  std::scoped_lock lock(idsMutex_);
  std::string text;
  for (const uint64_t id : ids) {
    text += (text.empty() ? "" : " ") + std::to_string(id) + ":" +
            (names_.count(id) > 0 ? names_[id] : "?");
  }
  return text.empty() ? "(every registered image)" : text;
}

std::string Soak::pickName(std::mt19937_64& random) {
  const auto& names = fileNames();
  return names[std::uniform_int_distribution<size_t>(0, names.size() - 1)(random)];
}

std::string Soak::scratchFile(const fs::path& folder, const std::string& who) {
  static std::atomic<uint64_t> counter{0};
  return (folder / (who + "-" + std::to_string(++counter))).string();
}

void Soak::clientLoop(int index) {
  std::mt19937_64 random(seed_ * 1000003 + uint64_t(index));
  Caller caller(unanswered_);
  while (!stopping_) {
    if (pausing_) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    {
      std::shared_lock life(lifeMutex_);
      if (stopping_ || pausing_ || life_ == nullptr) continue;
      oneOperation(index, random, caller);
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, kPaceMs)(random)));
  }
}

void Soak::oneOperation(int index, std::mt19937_64& random, Caller& caller) {
  enum class Op {
    kInclude,
    kCompress,
    kRestore,
    kRemove,
    kSync,
    kGet,
    kReplace,
    kAppend,
    kDelete,
    kCreate
  };
  struct Weighted {
    Op op;
    int weight;
  };
  static constexpr Weighted kMix[] = {
      {Op::kInclude, 6}, {Op::kCompress, 22}, {Op::kRestore, 10}, {Op::kRemove, 4},
      {Op::kSync, 8},    {Op::kGet, 8},       {Op::kReplace, 10}, {Op::kAppend, 10},
      {Op::kDelete, 5},  {Op::kCreate, 5},
  };
  const std::string who = "t" + std::to_string(index);
  // Pictures the user writes take seeds from the client's own stream, so no two are alike.
  const unsigned pictureSeed = unsigned(random());
  int total = 0;
  for (const Weighted& w : kMix) total += w.weight;
  int pick = std::uniform_int_distribution<int>(0, total - 1)(random);
  Op op = Op::kGet;
  for (const Weighted& w : kMix) {
    if ((pick -= w.weight) < 0) {
      op = w.op;
      break;
    }
  }
  switch (op) {
    case Op::kInclude:
      return includeOp(who, random, caller);
    case Op::kCompress:
      return compressOp(who, random, caller);
    case Op::kRestore:
      return restoreOp(who, random, caller);
    case Op::kRemove:
      return removeOp(who, random, caller);
    case Op::kSync:
      return syncOp(who, random, caller);
    case Op::kGet:
      return getOp(who, random, caller);
    case Op::kReplace:
      return replaceOp(who, random, pictureSeed);
    case Op::kAppend:
      return appendOp(who, random);
    case Op::kDelete:
      return deleteOp(who, random);
    case Op::kCreate:
      return createOp(who, random, pictureSeed);
  }
}

// ---- Client operations.

void Soak::includeOp(const std::string& who, std::mt19937_64& random, Caller& caller) {
  const auto began = Clock::now();
  const fs::path folder = random() % 2 == 0 ? photos() : photosLink();
  const std::string path =
      random() % 2 == 0 ? folder.string() : (folder / pickName(random)).string();
  record(who, "include", withoutRoot(path, root_), include(caller, {path}), began);
}

void Soak::compressOp(const std::string& who, std::mt19937_64& random, Caller& caller) {
  const auto began = Clock::now();
  std::vector<uint64_t> ids = pickIds(random, 1 + random() % 3);
  if (random() % 20 == 0) ids.clear();  // every registered image
  CompressRequest request;
  for (const uint64_t id : ids) request.add_ids(id);
  CompressOptions& options = *request.mutable_options();
  std::string how;
  switch (random() % 4) {
    case 0:
      how = "in place";
      break;
    case 1:
      options.set_format("webp_lossy");
      how = "webp_lossy in place";
      break;
    case 2:
      options.set_output_dir(out().string());
      how = "into out";
      break;
    default: {
      // Near half the first image's size as it is now: the search has to probe.
      std::error_code ec;
      std::string name;
      if (!ids.empty()) {
        std::scoped_lock lock(idsMutex_);
        name = names_[ids.front()];
      }
      const uintmax_t size = name.empty() ? 0 : fs::file_size(photos() / name, ec);
      const uint64_t target =
          (ec || size == 0 ? 20000 : size) * (40 + random() % 21) / 100;  // 40 to 60 %
      options.set_targetsize(target);
      how = "target " + std::to_string(target) + " B";
    }
  }
  const Reply reply = caller.Call(port_, "Compress", request);
  const auto answer = lastMessage<SuccessResponse>(reply);
  record(who, "compress", namesOf(ids) + ", " + how,
         reply.Ok() ? (answer && answer->success() ? "queued" : "success false") : reply.Failure(),
         began);
}

void Soak::restoreOp(const std::string& who, std::mt19937_64& random, Caller& caller) {
  const auto began = Clock::now();
  const std::vector<uint64_t> ids = pickIds(random, 1 + random() % 2);
  if (ids.empty()) return;
  std::set<std::string> names;
  {
    std::scoped_lock lock(idsMutex_);
    for (const uint64_t id : ids) names.insert(names_[id]);
  }
  // In name order, as every holder of more than one.
  std::vector<std::unique_lock<std::mutex>> held;
  for (const std::string& name : names) held.emplace_back(restoreLocks_.at(name));
  IdsRequest request;
  for (const uint64_t id : ids) request.add_ids(id);
  const Reply reply = caller.Call(port_, "Restore", request);
  const auto answer = lastMessage<SuccessResponse>(reply);
  std::string outcome =
      reply.Ok() ? (answer && answer->success() ? "success" : "success false") : reply.Failure();
  // What each path holds now, for whoever reads the log after a loss.
  for (const std::string& name : names) {
    const std::optional<std::string> now = readFile(photos() / name);
    const std::string label = now ? oracle_.LabelOf(name, *now) : "";
    outcome += "; " + name + " holds " +
               (!now            ? "nothing"
                : label.empty() ? std::to_string(now->size()) + " B"
                                : label);
  }
  record(who, "restore", namesOf(ids), outcome, began);
}

void Soak::removeOp(const std::string& who, std::mt19937_64& random, Caller& caller) {
  const auto began = Clock::now();
  const std::vector<uint64_t> ids = pickIds(random, 1);
  if (ids.empty()) return;
  IdsRequest request;
  request.add_ids(ids.front());
  const Reply reply = caller.Call(port_, "Remove", request);
  if (reply.Ok()) {
    std::scoped_lock lock(idsMutex_);
    std::erase(live_, ids.front());
  }
  record(who, "remove", namesOf(ids), reply.Ok() ? "ok" : reply.Failure(), began);
}

void Soak::syncOp(const std::string& who, std::mt19937_64& random, Caller& caller) {
  const auto began = Clock::now();
  const std::string name = pickName(random);
  const fs::path folder = random() % 2 == 0 ? photos() : photosLink();
  const bool inPlace = random() % 2 == 0;
  CompressSyncRequest request;
  request.set_path((folder / name).string());
  request.mutable_options()->set_output_dir(
      inPlace ? (random() % 2 == 0 ? photos() : photosLink()).string() : out().string());
  const std::string target = withoutRoot(request.path(), root_) + " into " +
                             withoutRoot(request.options().output_dir(), root_);

  // In place, the call replaces the file the user asked about: it displaces what stands there,
  // which the locks keep to what is read here or a result of the service's own.
  std::unique_lock<std::mutex> nameLock, restoreLock;
  std::optional<std::string> before;
  if (inPlace) {
    nameLock = std::unique_lock(nameLocks_.at(name));
    restoreLock = std::unique_lock(restoreLocks_.at(name));
    before = readFile(photos() / name);
  }
  const Reply reply = caller.Call(port_, "CompressSync", request);
  const auto answer = lastMessage<CompressSyncResponse>(reply);
  std::string outcome = reply.Ok() && answer
                            ? CompressSyncResponse::Status_Name(answer->status()) + " " +
                                  std::to_string(answer->compressed_size()) + " B"
                            : reply.Failure();
  // A call without an answer may have replaced the file too.
  if (inPlace && before &&
      (!reply.answered ||
       (reply.Ok() && answer && answer->status() == CompressSyncResponse::SUCCESS)))
    outcome += ", displaced " + oracle_.Displaced(name, *before, "CompressSync in place");
  record(who, "compress-sync", target, withoutRoot(outcome, root_), began);
}

void Soak::getOp(const std::string& who, std::mt19937_64& random, Caller& caller) {
  const auto began = Clock::now();
  const std::vector<uint64_t> ids = pickIds(random, 1);
  if (ids.empty()) return;
  static const char* const kKinds[] = {"thumbnail", "original", "compressed"};
  const std::string target =
      "/image/" + std::to_string(ids.front()) + "/" + kKinds[random() % std::size(kKinds)];
  const platform::testing::Response response = caller.Get(port_, target);
  record(who, "get", target + " " + namesOf(ids),
         std::to_string(response.status) + ", " + std::to_string(response.body.size()) + " B",
         began);
}

// ---- The user's edits. Each holds its name's lock, so the oracle sees one edit of a name at a
// time, and learns exactly what it displaced.

void Soak::replaceOp(const std::string& who, std::mt19937_64& random, unsigned pictureSeed) {
  const auto began = Clock::now();
  const std::string name = pickName(random);
  const std::string bytes = pictureFor(name, pictureSeed);
  const std::string temp = scratchFile(staging(), who);
  if (!writeNewFile(temp, bytes)) {
    record(who, "user-replace", name, "cannot write " + temp, began);
    return;
  }
  const std::string path = (photos() / name).string();
  std::scoped_lock lock(nameLocks_.at(name));
  std::string outcome;
  // The exchange leaves what it displaced at the temporary name, for the oracle to see.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    const std::optional<std::string> displaced = readFile(temp);
    ::unlink(temp.c_str());
    const std::string label = wrote(name, bytes, who, "user-replace", began);
    outcome = label + " in, displaced " +
              (displaced ? oracle_.Displaced(name, *displaced, "replaced by the user")
                         : "something unreadable");
    std::scoped_lock stats(statsMutex_);
    ++edits_["replace"];
  } else if (errno == ENOENT) {
    outcome = "nothing there: ";
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      outcome += wrote(name, bytes, who, "user-replace", began) + " in";
      std::scoped_lock stats(statsMutex_);
      ++edits_["create"];
    } else {
      outcome += "taken meanwhile";
      ::unlink(temp.c_str());
    }
  } else if (errno == EINVAL || errno == ENOSYS || errno == EPERM) {
    // A file system without the exchange: the victim of a plain rename is unknown, so nothing is
    // released, and a loss there may be one the user caused.
    if (::rename(temp.c_str(), path.c_str()) == 0) {
      outcome = wrote(name, bytes, who, "user-replace", began) + " in, displaced unknown";
      std::scoped_lock stats(statsMutex_);
      ++edits_["blind replace"];
      blindNames_.insert(name);
    } else {
      outcome = "rename: " + errnoText(errno);
      ::unlink(temp.c_str());
    }
  } else {
    outcome = "renameat2: " + errnoText(errno);
    ::unlink(temp.c_str());
  }
  record(who, "user-replace", name, outcome, began);
}

void Soak::appendOp(const std::string& who, std::mt19937_64& random) {
  const auto began = Clock::now();
  const std::string name = pickName(random);
  std::string tail(size_t(32 + random() % 480), '\0');
  for (char& c : tail) c = char(random());
  const std::string path = (photos() / name).string();
  std::scoped_lock lock(nameLocks_.at(name));
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    record(who, "user-append", name, "open: " + errnoText(errno), began);
    return;
  }
  std::string outcome;
  const bool written = ::write(fd, tail.data(), tail.size()) == ssize_t(tail.size());
  const std::optional<std::string> now = readFd(fd);
  struct stat mine {
  }, atPath{};
  ::fstat(fd, &mine);
  const bool stillThere = ::stat(path.c_str(), &atPath) == 0 && atPath.st_dev == mine.st_dev &&
                          atPath.st_ino == mine.st_ino;
  ::close(fd);
  if (!written || !now || !now->ends_with(tail)) {
    outcome = "the write or its read-back failed";
  } else {
    // The bytes before the write are gone from this file by the user's own hand.
    const std::string before = now->substr(0, now->size() - tail.size());
    const std::string released = oracle_.Displaced(name, before, "appended to by the user");
    if (stillThere) {
      outcome = wrote(name, *now, who, "user-append", began) + " (+" + std::to_string(tail.size()) +
                " B to " + released + ")";
      std::scoped_lock stats(statsMutex_);
      ++edits_["append"];
    } else {
      // The service had swapped that file away: the write went to a file no path holds.
      ++displacedEdits_;
      outcome = "written into a file the service had swapped away (" + released + ")";
    }
  }
  record(who, "user-append", name, outcome, began);
}

void Soak::deleteOp(const std::string& who, std::mt19937_64& random) {
  const auto began = Clock::now();
  const std::string name = pickName(random);
  const std::string path = (photos() / name).string();
  const std::string trashed = scratchFile(trash(), who);
  std::scoped_lock lock(nameLocks_.at(name));
  // Moved aside first, so the oracle sees exactly what was deleted.
  if (::rename(path.c_str(), trashed.c_str()) != 0) {
    record(who, "user-delete", name, "rename: " + errnoText(errno), began);
    return;
  }
  const std::optional<std::string> gone = readFile(trashed);
  ::unlink(trashed.c_str());
  {
    std::scoped_lock stats(statsMutex_);
    ++edits_["delete"];
  }
  record(who, "user-delete", name,
         "deleted " + (gone ? oracle_.Displaced(name, *gone, "deleted by the user")
                            : std::string("something unreadable")),
         began);
}

void Soak::createOp(const std::string& who, std::mt19937_64& random, unsigned pictureSeed) {
  const auto began = Clock::now();
  const auto& names = fileNames();
  const size_t first = std::uniform_int_distribution<size_t>(0, names.size() - 1)(random);
  std::string name;
  for (size_t i = 0; i < names.size() && name.empty(); ++i) {
    const std::string& candidate = names[(first + i) % names.size()];
    struct stat info {};
    if (::lstat((photos() / candidate).c_str(), &info) != 0 && errno == ENOENT) name = candidate;
  }
  if (name.empty()) {
    record(who, "user-create", "-", "no freed name", began);
    return;
  }
  const std::string bytes = pictureFor(name, pictureSeed);
  const std::string temp = scratchFile(staging(), who);
  if (!writeNewFile(temp, bytes)) {
    record(who, "user-create", name, "cannot write " + temp, began);
    return;
  }
  const std::string path = (photos() / name).string();
  std::scoped_lock lock(nameLocks_.at(name));
  std::string outcome;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    outcome = wrote(name, bytes, who, "user-create", began) + " in";
    std::scoped_lock stats(statsMutex_);
    ++edits_["create"];
  } else {
    outcome = "renameat2: " + errnoText(errno);
    ::unlink(temp.c_str());
  }
  record(who, "user-create", name, outcome, began);
}

// ---- The end.

bool Soak::finalPhase() {
  const auto began = Clock::now();
  // Killed once more, so the service's recovery settles whatever the last life left.
  if (!restart("final")) return false;
  std::unique_lock lock(lifeMutex_);
  Caller caller(unanswered_);
  const std::string folder = include(caller, {photos().string()});
  const std::string link = include(caller, {photosLink().string()});
  record("main", "include", "both spellings", folder + " / " + link, began);
  std::vector<uint64_t> ids;
  {
    std::scoped_lock idsLock(idsMutex_);
    ids = live_;
  }
  IdsRequest request;
  for (const uint64_t id : ids) request.add_ids(id);
  const Reply reply = caller.Call(port_, "Restore", request);
  const auto answer = lastMessage<SuccessResponse>(reply);
  record("main", "restore", std::to_string(ids.size()) + " ids",
         reply.Ok() ? (answer && answer->success() ? "success" : "success false") : reply.Failure(),
         began);
  // Restore answers when done; the plans say whether anything is still under way.
  const auto until = Clock::now() + kCallTimeout;
  while (Clock::now() < until && !filesIn(cache() / "plans").empty())
    std::this_thread::sleep_for(50ms);
  return true;
}

bool Soak::Run() {
  layFixture();
  if (::testing::Test::HasFatalFailure()) return false;
  {
    std::unique_lock lock(lifeMutex_);
    if (!startLife()) return false;
    Caller caller(unanswered_);
    record("main", "start", "life 1", include(caller, {photos().string()}), start_);
  }
  for (int i = 0; i < kClients; ++i) clients_.emplace_back([this, i] { clientLoop(i); });

  // Restarts about every kRestartEverySeconds, each moment shifted at random within its stretch.
  std::mt19937_64 random(seed_);
  std::uniform_real_distribution<double> shift(-0.2, 0.2);
  auto after = [this](double seconds) {
    return start_ +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  const Clock::time_point end = after(seconds_);
  bool serving = true;
  for (int k = 1; serving; ++k) {
    const Clock::time_point at = after(kRestartEverySeconds * (k + shift(random)));
    if (at >= end) break;
    serving = serveUntil(at) && restart("kill -9");
  }
  serving = serving && serveUntil(end);
  stopping_ = true;
  clients_.clear();  // joins them
  if (!serving) return false;

  if (!finalPhase()) return false;
  check();
  return !::testing::Test::HasFailure();
}

void Soak::check() {
  std::vector<std::string> problems;

  // (1) Every version the user did not let go is at its path or in the backup folder.
  std::set<Key> backups;
  for (const fs::path& file : filesIn(cache() / "backup")) {
    if (std::optional<std::string> bytes = readFile(file)) backups.insert(keyOf(*bytes));
  }
  // Where else the bytes of a lost version are, for the report.
  std::map<Key, std::string> elsewhere;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(root_, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    if (std::optional<std::string> bytes = readFile(entry.path()))
      elsewhere.emplace(keyOf(*bytes), withoutRoot(entry.path().string(), root_));
  }
  const std::vector<Oracle::Version> versions = oracle_.All();
  std::vector<const Oracle::Version*> lost;
  size_t released = 0, lostInitial = 0;
  for (const Oracle::Version& version : versions) {
    if (!version.releasedBy.empty()) {
      ++released;
      continue;
    }
    const std::optional<std::string> atPath = readFile(photos() / version.name);
    if ((atPath && keyOf(*atPath) == version.key) || backups.count(version.key) > 0) continue;
    lost.push_back(&version);
    if (version.origin == "initial") ++lostInitial;
  }
  for (size_t i = 0; i < lost.size(); ++i) {
    const Oracle::Version* version = lost[i];
    std::string problem = "lost: " + version->label + " (" + std::to_string(version->key.size) +
                          " B, written by " + version->origin + ")";
    if (elsewhere.count(version->key) > 0)
      problem += ", its bytes are at " + elsewhere[version->key];
    if (blindNames_.count(version->name) > 0)
      problem += " [a blind replace of this name may have displaced it]";
    // The story of the first few from their writing on; the others are in soak.log.
    if (i < kStoriesTold) {
      problem += "\n    what happened to " + version->name + " since:\n" +
                 joinedLines(log_.Mentioning(version->name, version->firstLine, 30), "      ");
    }
    problems.push_back(problem);
  }

  // (2) No scratch name left in the user's folders or the backups, no plan left.
  for (const fs::path& folder : {photos(), out(), cache() / "backup"}) {
    for (const fs::path& file : filesIn(folder)) {
      if (looksLikeScratchName(file.filename().string()))
        problems.push_back("scratch file left: " + withoutRoot(file.string(), root_));
    }
  }
  for (const fs::path& plan : filesIn(cache() / "plans"))
    problems.push_back("plan left: " + plan.filename().string());

  // A service that ended by itself (a crash, a sanitizer's report) is a failure of its own; its
  // log says why.
  diedByItself();
  if (!deaths_.empty()) {
    std::vector<std::string> why;
    std::ifstream log(coreLog());
    for (std::string line; std::getline(log, line) && why.size() < 10;) {
      if (line.find("SUMMARY") != std::string::npos || line.find("FATAL") != std::string::npos ||
          line.find("runtime error") != std::string::npos)
        why.push_back(withoutRoot(line, root_));
    }
    problems.push_back("the service ended by itself:\n" + joinedLines(deaths_, "    ") +
                       "    from its log:\n" + joinedLines(why, "    "));
  }

  // (3) Every result decodes: whatever is in out/, and the WebP files beside the originals.
  auto undecodable = [](const fs::path& file) -> std::string {
    const std::optional<std::string> bytes = readFile(file);
    if (!bytes) return "unreadable";
    if (file.extension() == ".webp") {
      if (fs::exists("/usr/bin/dwebp")) {
        const platform::ProcessResult run =
            platform::RunProcess("/usr/bin/dwebp", {file.string(), "-o", "/dev/null"}, "");
        return run.exited && run.exitStatus == 0 ? "" : "dwebp: " + run.err;
      }
      // Without the decoder: the RIFF header and the size it announces.
      const bool riff =
          bytes->size() >= 12 && bytes->starts_with("RIFF") && bytes->compare(8, 4, "WEBP") == 0;
      const auto* b = reinterpret_cast<const uint8_t*>(bytes->data());
      return riff && bytes->size() ==
                         size_t(b[4] | b[5] << 8 | b[6] << 16 | uint32_t(b[7]) << 24) + 8
                 ? ""
                 : "not a whole WebP";
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes->data());
    auto [image, err] = img::decodeImageBytes(std::span(data, bytes->size()));
    return err ? err.Text() : "";
  };
  std::vector<fs::path> results = filesIn(out());
  for (const fs::path& file : filesIn(photos())) {
    if (file.extension() == ".webp") results.push_back(file);
  }
  for (const fs::path& file : results) {
    if (looksLikeScratchName(file.filename().string())) continue;  // reported above
    if (const std::string why = undecodable(file); !why.empty())
      problems.push_back("result does not decode: " + withoutRoot(file.string(), root_) + ": " +
                         why);
  }

  // (4) The figures, on one line, pass or fail.
  const std::string line = figures(lost.size(), lostInitial);
  log_.WriteTo(root_ / "soak.log");  // for the folder kept after a failure, or with SOAK_KEEP
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (!problems.empty()) {
    ADD_FAILURE() << "seed " << seed_ << " (SOAK_SEED=" << seed_ << " SOAK_SECONDS=" << seconds_
                  << "): " << problems.size() << " problems, " << versions.size() << " versions ("
                  << released << " released by the user)\n"
                  << joinedLines(problems, "  ") << "last operations:\n"
                  << joinedLines(log_.Ring(), "  ") << line << "\nkept: " << root_
                  << " (soak.log: every operation; core.log: the service's output)";
  }
}

std::string Soak::figures(size_t lost, size_t lostInitial) {
  std::string text = "soak: seed " + std::to_string(seed_) + ", " + std::to_string(int(seconds_)) +
                     " s; operations";
  for (const auto& [kind, count] : log_.Kinds()) {
    if (kind != "progress") text += " " + kind + "=" + std::to_string(count);
  }
  const size_t versions = oracle_.All().size();
  std::scoped_lock lock(statsMutex_);
  text += "; compressions";
  for (const auto& [outcome, count] : compressions_)
    text += " [" + outcome + "]=" + std::to_string(count);
  text += "; restarts " + std::to_string(restarts_) + "; calls unanswered " +
          std::to_string(unanswered_.load()) + "; user edits";
  for (const auto& [kind, count] : edits_) text += " " + kind + "=" + std::to_string(count);
  text += " displaced-by-service=" + std::to_string(displacedEdits_.load());
  text += "; versions " + std::to_string(versions) + "; lost " + std::to_string(lost) +
          " (initial pictures " + std::to_string(lostInitial) + ")";
  return text;
}

TEST(Soak, EveryVersionTheUserWroteSurvives) {
  if (const std::string missing = util::testing::MissingEncoders(); !missing.empty())
    GTEST_SKIP() << missing;
  const uint64_t seed = soakSeed();
  const double seconds = soakSeconds();
  std::printf("soak: seed %llu, %.0f s (SOAK_SEED, SOAK_SECONDS)\n",
              static_cast<unsigned long long>(seed), seconds);
  std::fflush(stdout);
  SCOPED_TRACE("SOAK_SEED=" + std::to_string(seed));

  std::string pattern = (fs::temp_directory_path() / "pelvo_soak.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << errnoText(errno);
  const fs::path root = pattern;
  bool passed = false;
  {
    Soak soak(root, seed, seconds);
    passed = soak.Run();
  }
  if (passed && std::getenv("SOAK_KEEP") == nullptr) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
}

}  // namespace
