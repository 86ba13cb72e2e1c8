/*
 * Turns the compiled asset table into a read-only file system. A static store, built on first use,
 * holds one slot per table row. Each slot base64-decodes and inflates its file on the first
 * request and keeps either the bytes or the error for the life of the process. The public
 * functions clean the name, find the slot by exact match, then read the entry or its decoded
 * bytes. An opened File views the stored bytes rather than copying them.
 */
#include "app/web/assets_compiled.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "app/util/util.h"
#include "platform/grpcweb/codec.h"

namespace web {

const Error& ErrNotExist = Error::Constant("file does not exist");

namespace {

// Inflates a gzip member.
std::pair<std::string, Error> gunzip(std::string_view data, int64_t sizeHint) {
  z_stream zs{};
  // A window-bits value of 16 plus MAX_WBITS makes zlib expect a gzip header and trailer instead
  // of a raw zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return {"", Error::New("gzip: init failed")};
  std::string out;
  // The table's uncompressed size is only a reservation hint; a negative value reserves nothing.
  out.reserve(static_cast<std::size_t>(std::max<int64_t>(sizeHint, 0)));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char chunk[16 * 1024];
  int ret;
  // Inflates into the 16 KiB buffer until zlib stops returning Z_OK, appending whatever each pass
  // produced. Input that ends before the gzip trailer stops with another code and is reported as
  // corrupt.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    ret = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
  } while (ret == Z_OK);
  inflateEnd(&zs);
  if (ret != Z_STREAM_END) return {"", Error::New("gzip: corrupt data")};
  return {std::move(out), Error()};
}

// One table row and, once asked for, its decoded bytes.
struct Slot {
  const EmbeddedEntry* entry;
  std::once_flag decodeOnce;
  std::string content;  // written once under decodeOnce, read-only afterwards
  Error err;

  const std::string& decode(Error& errOut) {
    // Runs once even when several threads make the first call together. Its outcome, bytes or
    // error, is kept, so a failed decode is never retried and every caller sees the same result.
    std::call_once(decodeOnce, [this] {
      std::string gz;
      platform::grpcweb::Base64Decoder decoder;
      // Base64 text that stops inside a four-character group is refused even when the decoder
      // itself reports no error.
      if (Error e = decoder.Decode(entry->compressed, gz); e || !decoder.AtGroupBoundary()) {
        err = Error::New(std::string("embedded ") + entry->name + ": bad base64");
        return;
      }
      auto [bytes, e] = gunzip(gz, entry->size);
      if (e) {
        err = Error::New(std::string("embedded ") + entry->name + ": " + e.Text());
        return;
      }
      content = std::move(bytes);
    });
    errOut = err;
    return content;
  }
};

// Built on first use (thread-safe static initialisation) and never changed afterwards.
class Store {
 public:
  // Slots are held by pointer because std::once_flag can be neither moved nor copied, so a Slot
  // could not live directly in a vector that grows.
  Store() {
    for (std::size_t i = 0; i < kEmbeddedEntryCount; ++i) {
      auto slot = std::make_unique<Slot>();
      slot->entry = &kEmbeddedEntries[i];
      slots_.push_back(std::move(slot));
    }
  }
  Slot* find(std::string_view cleaned) const {
    for (const auto& slot : slots_) {
      if (cleaned == slot->entry->name) return slot.get();
    }
    return nullptr;
  }
  std::vector<FileInfo> children(std::string_view dir) const;

 private:
  std::vector<std::unique_ptr<Slot>> slots_;
};

const Store& store() {
  static const Store kStore;
  return kStore;
}

// "/a/b" gives "b"; the root keeps "/" as its name.
std::string baseName(std::string_view cleaned) {
  if (cleaned == "/") return "/";
  return std::string(cleaned.substr(cleaned.rfind('/') + 1));
}

FileInfo infoOf(const EmbeddedEntry& e) {
  return FileInfo{baseName(e.name), e.isDir ? 0 : e.size, static_cast<std::time_t>(e.modTime),
                  e.isDir, 0};
}

// Lists only direct children: "/a/b" has parent "/a", while "/x" has parent "/" because its only
// slash is at index 0. The directory itself and the root row are skipped.
std::vector<FileInfo> Store::children(std::string_view dir) const {
  std::vector<FileInfo> out;
  for (const auto& slot : slots_) {
    std::string_view name = slot->entry->name;
    if (name == dir || name == "/") continue;
    std::size_t slash = name.rfind('/');
    std::string_view parent = slash == 0 ? "/" : name.substr(0, slash);
    if (parent == dir) out.push_back(infoOf(*slot->entry));
  }
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace

std::pair<std::string, Error> FSByte(bool useLocal, std::string_view name) {
  Slot* slot = store().find(util::CleanPath(name));
  // Directories have no bytes, so "/" is reported as missing here.
  if (slot == nullptr || slot->entry->isDir) return {"", ErrNotExist};
  if (useLocal) {
    std::ifstream in(slot->entry->localPath, std::ios::binary);
    if (!in) return {"", Error::FromErrno(errno, "open", slot->entry->localPath)};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return {bytes.str(), Error()};
  }
  Error err;
  const std::string& content = slot->decode(err);
  if (err) return {"", err};
  return {content, Error()};
}

std::string FSMustByte(bool useLocal, std::string_view name) {
  auto [bytes, err] = FSByte(useLocal, name);
  if (err) throw std::runtime_error(std::string(name) + ": " + err.Text());
  return std::move(bytes);
}

std::pair<FileInfo, Error> Stat(std::string_view name) {
  Slot* slot = store().find(util::CleanPath(name));
  if (slot == nullptr) return {FileInfo{}, ErrNotExist};
  return {infoOf(*slot->entry), Error()};
}

std::pair<std::vector<FileInfo>, Error> ReadDir(std::string_view name) {
  std::string cleaned = util::CleanPath(name);
  Slot* slot = store().find(cleaned);
  if (slot == nullptr) return {{}, ErrNotExist};
  if (!slot->entry->isDir) return {{}, Error::New("readdir " + cleaned + ": not a directory")};
  return {store().children(cleaned), Error()};
}

std::pair<std::unique_ptr<File>, Error> Open(std::string_view name) {
  std::string cleaned = util::CleanPath(name);
  Slot* slot = store().find(cleaned);
  if (slot == nullptr) return {nullptr, ErrNotExist};
  std::string_view content;
  // A directory opens with empty content and no decode; a file whose decode failed is not opened.
  if (!slot->entry->isDir) {
    Error err;
    content = slot->decode(err);
    if (err) return {nullptr, err};
  }
  // Built with new because the constructor is private and only Open is a friend.
  return {std::unique_ptr<File>(new File(infoOf(*slot->entry), content, cleaned)), Error()};
}

std::size_t File::Read(char* dst, std::size_t size) {
  // offset_ never passes the content size, so the subtraction cannot wrap; at the end n is 0.
  std::size_t n = std::min(size, content_.size() - offset_);
  std::copy_n(content_.data() + offset_, n, dst);
  offset_ += n;
  return n;
}

// Uses the cleaned path, so on a file this returns ReadDir's not-a-directory error.
std::pair<std::vector<FileInfo>, Error> File::ReadDir() const { return web::ReadDir(path_); }

}  // namespace web
