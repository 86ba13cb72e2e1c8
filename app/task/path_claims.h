#pragma once
// Claims on the files a compression moves, so that a CompressSync and a worker never both move the
// same file at once.
#include <set>
#include <string>

namespace task {

// Holds the claim on a compression's input and output for its scope; waits while another holds
// either of them. Two spellings of one file (a relative path, a linked folder) are one claim.
class ClaimedPaths {
 public:
  ClaimedPaths(const std::string& input, const std::string& output);
  ~ClaimedPaths();
  ClaimedPaths(const ClaimedPaths&) = delete;
  ClaimedPaths& operator=(const ClaimedPaths&) = delete;

 private:
  std::set<std::string> keys_;
};

}  // namespace task
