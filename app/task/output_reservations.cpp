/*
 * Tracks which record owns each output path in two maps under one leaf lock. ownerOf_ maps each
 * output to its current owner. claimsOf_ maps each record to every output it claimed, including
 * outputs since passed to a newer claimant. Claim overwrites the owner and lists the output once
 * per record, and KeepOnly walks the record's list but releases only the outputs it still owns.
 * ClaimKeyOwners is a separate key-to-owner map in which only the current owner can drop a key.
 */
#include "app/task/output_reservations.h"

#include <algorithm>
#include <utility>

namespace task {

uint64_t OutputReservations::OwnerOf(const std::string& output) const {
  platform::MutexLock lock(mutex_);
  auto owner = ownerOf_.find(output);
  return owner == ownerOf_.end() ? 0 : owner->second;
}

bool OutputReservations::HasClaims(uint64_t id) const {
  platform::MutexLock lock(mutex_);
  return claimsOf_.contains(id);
}

void OutputReservations::Claim(const std::string& output, uint64_t id) {
  platform::MutexLock lock(mutex_);
  ownerOf_[output] = id;
  std::vector<std::string>& claims = claimsOf_[id];
  if (std::find(claims.begin(), claims.end(), output) == claims.end()) claims.push_back(output);
}

std::vector<std::string> OutputReservations::KeepOnly(uint64_t id, const std::string& kept) {
  std::vector<std::string> released;
  platform::MutexLock lock(mutex_);
  auto claims = claimsOf_.find(id);
  if (claims == claimsOf_.end()) return released;
  std::vector<std::string> still;
  for (std::string& output : claims->second) {
    if (!kept.empty() && output == kept) {
      still.push_back(std::move(output));
    } else if (auto owner = ownerOf_.find(output); owner != ownerOf_.end() && owner->second == id) {
      // An output another record has claimed since reaches neither branch: it leaves id's list but
      // is not returned, since its key is not free.
      ownerOf_.erase(owner);
      released.push_back(std::move(output));
    }
  }
  if (still.empty()) {
    claimsOf_.erase(claims);
  } else {
    claims->second = std::move(still);
  }
  return released;
}

void ClaimKeyOwners::Set(std::string key, uint64_t id) {
  platform::MutexLock lock(mu_);
  owner_.insert_or_assign(std::move(key), id);
}

void ClaimKeyOwners::Drop(const std::string& key, uint64_t id) {
  platform::MutexLock lock(mu_);
  if (auto found = owner_.find(key); found != owner_.end() && found->second == id)
    owner_.erase(found);
}

bool ClaimKeyOwners::TakenByOther(const std::string& key, uint64_t self) {
  platform::MutexLock lock(mu_);
  auto found = owner_.find(key);
  return found != owner_.end() && found->second != self;
}

}  // namespace task
