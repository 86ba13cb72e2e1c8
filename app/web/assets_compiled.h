#pragma once
// A read-only file store compiled into the executable from the files of app/web/assets, so the
// service needs nothing beside its binary to show its own pictures. Each file is kept gzip
// compressed and base64 encoded; it is decoded on first use, once even when several threads ask
// at the same moment, and kept for the life of the process. Every function is safe to call from
// any number of threads.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace web {

// A name that is not in the store.
extern const Error& ErrNotExist;

struct FileInfo {
  std::string Name;  // base name; "/" for the root
  int64_t Size = 0;  // uncompressed size; 0 for a directory
  std::time_t ModTime = 0;
  bool IsDir = false;
  uint32_t Mode = 0;  // permission bits are not kept
};

// The bytes of the named file ("/no-thumbnail.png"). The name is cleaned as a slash-separated
// path ("//a/./b" is "/a/b") before the lookup. With `useLocal` the file is read from its path in
// the source tree instead, relative to the working directory (for working on the assets without
// a rebuild). ErrNotExist for a name the store does not hold.
std::pair<std::string, Error> FSByte(bool useLocal, std::string_view name);
// The same, but a failure throws: meant for files the service cannot work without, inside a
// route, whose recovery answers 500.
std::string FSMustByte(bool useLocal, std::string_view name);

// The ordinary read-only file-system operations over the same table.
std::pair<FileInfo, Error> Stat(std::string_view name);
// The entries directly inside a directory, in name order. An error for a file or a missing name.
std::pair<std::vector<FileInfo>, Error> ReadDir(std::string_view name);

// An open file of the store: its information and a read position over its bytes.
class File {
 public:
  const FileInfo& Stat() const { return info_; }
  // Reads up to `size` bytes; 0 at the end. Directories have no bytes.
  std::size_t Read(char* dst, std::size_t size);
  std::pair<std::vector<FileInfo>, Error> ReadDir() const;

 private:
  friend std::pair<std::unique_ptr<File>, Error> Open(std::string_view name);
  File(FileInfo info, std::string_view content, std::string path)
      : info_(std::move(info)), content_(content), path_(std::move(path)) {}
  FileInfo info_;
  std::string_view content_;  // the store's decoded bytes, alive for the whole process
  std::string path_;          // cleaned name
  std::size_t offset_ = 0;
};
std::pair<std::unique_ptr<File>, Error> Open(std::string_view name);

// One row of the compiled table, as written by the build's asset generator.
struct EmbeddedEntry {
  const char* name;       // cleaned, from "/": "/no-thumbnail.png", "/" for the root
  const char* localPath;  // path in the source tree, relative to its root
  bool isDir;
  int64_t size;            // uncompressed
  int64_t modTime;         // seconds since 1970
  const char* compressed;  // gzip, then standard base64 in lines of 80 characters
};
// Defined by the generated table.
extern const EmbeddedEntry kEmbeddedEntries[];
extern const std::size_t kEmbeddedEntryCount;

}  // namespace web
