#pragma once
// The registered records of the user's images, by ID and by path, and the files they are, by
// device and inode.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/task/task.h"

namespace task {

// Every registered record, by ID and by its path. Not safe on its own: its owner guards it with
// one lock, together with the other indexes that must agree with it (the manager's registry lock).
class RecordRegistry {
 public:
  using Image = std::shared_ptr<TaskImage>;

  // The record registered under id, or null.
  Image ById(uint64_t id) const;
  bool Contains(uint64_t id) const { return byId_.contains(id); }
  // Whether a record is registered under exactly this path.
  bool HasPath(std::string_view path) const { return byPath_.contains(path); }
  // The record registered under exactly this path, or null.
  Image ByPath(std::string_view path) const;
  // Every record, in the order they were registered (ascending ID).
  std::vector<Image> AllInIdOrder() const;

  // Registers image; false, with nothing changed, when its path is registered already.
  bool Add(const Image& image);
  // Forgets image; false when it was not registered.
  bool Drop(const Image& image);

 private:
  std::unordered_map<uint64_t, Image> byId_;
  // Keyed by a view of the record's own Path, which lives as long as the entry holds the record.
  std::unordered_map<std::string_view, Image> byPath_;
};

// The identity of a file: what every name of it shares.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// The records by the files they are (device and inode), so that a second spelling of a registered
// file is recognised: a link, a linked folder, a hard link. A record may be indexed under several
// files over its life (its original, then the result that replaced it). Not safe on its own; its
// owner guards it with the registry's lock.
class FileIndex {
 public:
  using Image = std::shared_ptr<TaskImage>;

  // Indexes image under file; a record indexed there before is replaced.
  void Index(const Image& image, FileId file);
  // The record indexed under file, if its path still names that file now; an entry whose path
  // names another file (a result replaced it, or its inode went to a new file) is forgotten.
  Image Find(FileId file);
  // Forgets every entry of image.
  void Forget(const Image& image);

 private:
  struct FileIdHash {
    size_t operator()(const FileId& id) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(id.inode) * 1000003u ^ id.device);
    }
  };
  std::unordered_map<FileId, Image, FileIdHash> byFile_;
  // The files each record (by ID) is indexed under; one entry per file rather than a list per
  // record, which would cost an allocation each.
  std::unordered_multimap<uint64_t, FileId> filesOf_;
};

}  // namespace task
