#pragma once
// What the manager remembers of records at work: compressions under way with the options asked
// for meanwhile, and removed records whose last work Remove still waits for.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/task/task.h"

namespace task {

// The records a worker is compressing (by ID), and the newest options asked for one of them
// meanwhile (null options count too), applied when that compression ends. Not safe on its own:
// its owner guards it with the registry's lock, so that it agrees with the registry.
class InFlightRecords {
 public:
  void Begin(uint64_t id) { running_.insert(id); }
  bool Contains(uint64_t id) const { return running_.contains(id); }
  // Keeps options for when id's compression ends (newer ones replace older); false, with nothing
  // kept, when id is not being compressed.
  bool Defer(uint64_t id, const Options& options);
  // Forgets options kept for id: a Restore or a Remove took its queued work away.
  void DropDeferred(uint64_t id) { deferred_.erase(id); }
  // id's compression ended: the options asked for meanwhile, if any, are handed back and forgotten.
  std::optional<Options> End(uint64_t id);

 private:
  std::unordered_set<uint64_t> running_;
  std::unordered_map<uint64_t, Options> deferred_;
};

// Removed records whose work (a compression, a Restore) Remove is still waiting for, by the claim
// key of their file: an Include of that file registers it only after they ended. Not safe on its
// own: its owner guards it with the registry's lock.
class RetiringRecords {
 public:
  using Image = std::shared_ptr<TaskImage>;

  void Add(std::string claimKey, Image image) {
    byKey_.emplace(std::move(claimKey), std::move(image));
  }
  bool Empty() const { return byKey_.empty(); }
  bool HasKey(const std::string& claimKey) const { return byKey_.contains(claimKey); }
  // Appends the records retiring from the file of claimKey to into.
  void CollectOn(const std::string& claimKey, std::vector<Image>& into) const;
  // Forgets image under every key.
  void Erase(const Image& image);

 private:
  std::unordered_multimap<std::string, Image> byKey_;
};

}  // namespace task
