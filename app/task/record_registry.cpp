/*
 * RecordRegistry maps ID and path to a record, with byPath_ keyed by a view into the record's own
 * Path, so an entry must leave before its record can go. FileIndex maps device and inode to a
 * record and keeps a multimap of the files each ID was indexed under, so Forget can find them.
 * Find checks each entry against what its path names now.
 */
#include "app/task/record_registry.h"

#include <algorithm>

#include "app/util/file.h"

namespace task {

RecordRegistry::Image RecordRegistry::ById(uint64_t id) const {
  auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : found->second;
}

RecordRegistry::Image RecordRegistry::ByPath(std::string_view path) const {
  auto found = byPath_.find(path);
  return found == byPath_.end() ? nullptr : found->second;
}

std::vector<RecordRegistry::Image> RecordRegistry::AllInIdOrder() const {
  std::vector<Image> all;
  all.reserve(byId_.size());
  for (const auto& [id, image] : byId_) all.push_back(image);
  std::sort(all.begin(), all.end(), [](const Image& a, const Image& b) { return a->ID < b->ID; });
  return all;
}

bool RecordRegistry::Add(const Image& image) {
  // The path is the uniqueness test; byId_ is filled only once the path is new, so a refused
  // record leaves both maps unchanged.
  if (!byPath_.emplace(image->Path, image).second) return false;
  byId_.emplace(image->ID, image);
  return true;
}

bool RecordRegistry::Drop(const Image& image) {
  auto named = byPath_.find(image->Path);
  if (named == byPath_.end() || named->second != image) return false;
  byPath_.erase(named);
  byId_.erase(image->ID);
  return true;
}

void FileIndex::Index(const Image& image, FileId file) {
  byFile_.insert_or_assign(file, image);
  auto [first, last] = filesOf_.equal_range(image->ID);
  if (std::none_of(first, last, [&file](const auto& entry) { return entry.second == file; }))
    filesOf_.emplace(image->ID, file);
}

FileIndex::Image FileIndex::Find(FileId file) {
  if (file == FileId{}) return nullptr;  // a free path: no file to meet
  auto found = byFile_.find(file);
  if (found == byFile_.end()) return nullptr;
  auto [now, err] = util::IdentityOf(found->second->Path);
  if (err || FileId{now.device, now.inode} != file) {
    byFile_.erase(found);
    return nullptr;
  }
  return found->second;
}

void FileIndex::Forget(const Image& image) {
  auto [first, last] = filesOf_.equal_range(image->ID);
  for (auto entry = first; entry != last; ++entry) {
    // Only entries still pointing at image go; a file since re-indexed to another record keeps
    // that record.
    if (auto found = byFile_.find(entry->second); found != byFile_.end() && found->second == image)
      byFile_.erase(found);
  }
  filesOf_.erase(first, last);
}

}  // namespace task
