#pragma once
// Plain file access for tests and benchmarks: whole files in and out, fake tools, open
// descriptors. A failed write is printed on stderr and returned, so that a test sees why its
// fixture is missing instead of failing further on for no visible reason.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform::testing {

// Replaces path with bytes, making its folder first; false (after saying why) when it failed.
inline bool WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

inline bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  return WriteFile(path,
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The whole file, or "" when it cannot be opened (tests read missing files on purpose).
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  const std::string bytes = ReadFile(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The names in dir, not below it; none when it cannot be read (tests list missing folders on
// purpose).
inline std::set<std::string> ListDir(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    names.insert(entry.path().filename());
  return names;
}

// Writes dir/name as an executable shell script running body, in place of a real tool, and
// returns its path. Whatever stood at that name goes first: a link to the real tool is replaced,
// never written through.
inline std::string WriteScript(const std::filesystem::path& dir, std::string_view name,
                               std::string_view body) {
  const std::filesystem::path path = dir / name;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (WriteFile(path, "#!/bin/sh\n" + std::string(body) + "\n")) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    if (ec)
      std::fprintf(stderr, "cannot make %s executable: %s\n", path.c_str(), ec.message().c_str());
  }
  return path.string();
}

// How many descriptors the process has open now: a leak shows as a count that grows.
inline int OpenDescriptorCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

}  // namespace platform::testing
