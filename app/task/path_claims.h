#pragma once
// Claims on the files in the user's folders that an operation writes, replaces or deletes, so that
// two operations (workers, CompressSync, Restore; of one record or of two records of one file)
// never change the same file at once.
#include <initializer_list>
#include <set>
#include <string>

namespace task {

// The key under which a path is claimed: the identity (device and inode) of its folder and its
// base name, so that every spelling of one file (a linked folder, "..", a relative path) meets.
// A path whose folder does not exist is keyed by its clean absolute text.
std::string ClaimKey(const std::string& path);

// Holds the claim on every given path for its scope; waits while another holder has any of them.
// All are taken at once, so two holders never wait on each other.
class ClaimedPaths {
 public:
  ClaimedPaths(std::initializer_list<std::string> paths);
  ~ClaimedPaths();
  ClaimedPaths(const ClaimedPaths&) = delete;
  ClaimedPaths& operator=(const ClaimedPaths&) = delete;

 private:
  std::set<std::string> keys_;
};

}  // namespace task
