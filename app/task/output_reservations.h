#pragma once
// Which record may write which file: the outputs records claim beside their originals, and the
// claim keys of every registered original and claimed output for the check right before a result
// moves.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/thread_annotations.h"

namespace task {

// The output paths claimed by records (by ID): a result a record keeps, or the one its
// compression under way will write. Safe from any thread.
//
// Lock order: mutex_ is a leaf, taken under the manager's registry lock; nothing else is locked
// while it is held.
class OutputReservations {
 public:
  // The record that claimed output, spelled exactly so, or 0 for none.
  uint64_t OwnerOf(const std::string& output) const EXCLUDES(mutex_);
  // Whether id claims any output.
  bool HasClaims(uint64_t id) const EXCLUDES(mutex_);
  // Claims output for id; another record's claim on it passes to id.
  void Claim(const std::string& output, uint64_t id) EXCLUDES(mutex_);
  // Gives up every claim of id but the one on kept ("" keeps none). Returns the outputs id owned
  // until now, whose claim keys are then free.
  std::vector<std::string> KeepOnly(uint64_t id, const std::string& kept) EXCLUDES(mutex_);

 private:
  mutable platform::Mutex mutex_;  // guards the maps below; a leaf
  std::unordered_map<std::string, uint64_t> ownerOf_ GUARDED_BY(mutex_);
  // Every output each record claimed; one whose claim passed to another stays listed until then.
  std::unordered_map<uint64_t, std::vector<std::string>> claimsOf_ GUARDED_BY(mutex_);
};

// The claim keys (path_claims.h) of every registered original and claimed output, by owner. A
// compression asks it holding its record's lock, so it has a lock of its own.
//
// Lock order: mu_ is a leaf, taken after the manager's registry lock and after any record's lock.
class ClaimKeyOwners {
 public:
  void Set(std::string key, uint64_t id) EXCLUDES(mu_);
  // Forgets key if id still owns it.
  void Drop(const std::string& key, uint64_t id) EXCLUDES(mu_);
  bool TakenByOther(const std::string& key, uint64_t self) EXCLUDES(mu_);

 private:
  platform::Mutex mu_;  // guards owner_; a leaf
  std::unordered_map<std::string, uint64_t> owner_ GUARDED_BY(mu_);
};

}  // namespace task
