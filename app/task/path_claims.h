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

// ClaimKey of many paths, looking each folder up once: paths of one folder in a row (as a sorted
// list has them) cost a string each, not a path lookup each. A folder replaced between two calls
// may go unnoticed, so one object serves one pass over a list. Single owner.
class ClaimKeys {
 public:
  std::string Of(const std::string& path);

 private:
  std::string folder_;  // the clean absolute folder last looked up
  std::string prefix_;  // its "device:inode/", or "" when it could not be examined
};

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
