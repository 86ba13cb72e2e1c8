/*
 * InFlightRecords keeps options only for records marked running, and End both clears the mark and
 * hands back the last deferred options. RetiringRecords keys its multimap by claim key, so Erase
 * walks every entry to find a record that may sit under several keys.
 */
#include "app/task/record_work.h"

#include <iterator>
#include <utility>

namespace task {

bool InFlightRecords::Defer(uint64_t id, const Options& options) {
  if (!running_.contains(id)) return false;
  deferred_.insert_or_assign(id, options);
  return true;
}

std::optional<Options> InFlightRecords::End(uint64_t id) {
  running_.erase(id);
  auto deferred = deferred_.find(id);
  if (deferred == deferred_.end()) return std::nullopt;
  Options again = std::move(deferred->second);
  deferred_.erase(deferred);
  return again;
}

void RetiringRecords::CollectOn(const std::string& claimKey, std::vector<Image>& into) const {
  auto [first, last] = byKey_.equal_range(claimKey);
  for (auto it = first; it != last; ++it) into.push_back(it->second);
}

void RetiringRecords::Erase(const Image& image) {
  for (auto it = byKey_.begin(); it != byKey_.end();) {
    it = it->second == image ? byKey_.erase(it) : std::next(it);
  }
}

}  // namespace task
