#include "app/util/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

namespace util {
namespace {

const char* const imageExtensions[] = {".png", ".jpg", ".jpeg", ".gif"};

// The last path element from its last dot on, lower-cased; empty when it has no dot.
std::string lowerExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') {
      std::string ext(path.substr(i - 1));
      for (char& ch : ext) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      return ext;
    }
  }
  return {};
}

bool isImagePath(std::string_view path) {
  std::string ext = lowerExtension(path);
  return std::any_of(std::begin(imageExtensions), std::end(imageExtensions),
                     [&](const char* e) { return ext == e; });
}

std::string baseName(std::string_view path) {
  std::string cleaned = CleanPath(path);
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos || cleaned == "/") return cleaned;
  return cleaned.substr(slash + 1);
}

bool lstatInfo(const std::string& path, FileInfo& info) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  info.Name = baseName(path);
  info.Size = static_cast<int64_t>(st.st_size);
  info.Mode = st.st_mode;
  info.ModTime = st.st_mtim;
  info.IsDir = S_ISDIR(st.st_mode);
  return true;
}

// All names in a directory except "." and "..", sorted by bytes; false when it cannot be read.
bool readDirNames(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool ok = true;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  // std::string compares as unsigned char: byte order, capitals before lower case.
  std::sort(names.begin(), names.end());
  return ok;
}

enum class WalkResult { kContinue, kEndRoot, kStopAll };

WalkResult walk(const std::string& path, const FileInfo& info,
                platform::Chan<std::shared_ptr<PathFileInfo>>& ch) {
  if (!info.IsDir) {
    if (!isImagePath(path)) return WalkResult::kContinue;
    auto found = std::make_shared<PathFileInfo>();
    found->Path = path;
    found->FileInfo = info;
    // A closed channel means nobody listens any more: no point walking on.
    return ch.Send(std::move(found)) ? WalkResult::kContinue : WalkResult::kStopAll;
  }
  std::vector<std::string> names;
  // The directory handle is closed before descending, so deep trees do not pile up descriptors.
  if (!readDirNames(path, names)) return WalkResult::kEndRoot;
  for (const std::string& name : names) {
    std::string child = JoinPath(path, name);
    FileInfo childInfo;
    if (!lstatInfo(child, childInfo)) return WalkResult::kEndRoot;
    WalkResult result = walk(child, childInfo, ch);
    if (result != WalkResult::kContinue) return result;
  }
  return WalkResult::kContinue;
}

Error errnoError(std::string_view op, const std::string& path) {
  return Error::FromErrno(errno, op, path);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(i, next - i);
    i = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

void GrepImagesChan(platform::Chan<std::shared_ptr<PathFileInfo>>& ch,
                    const std::vector<std::string>& paths) {
  for (const std::string& root : paths) {
    FileInfo info;
    if (!lstatInfo(root, info)) continue;
    if (walk(root, info, ch) == WalkResult::kStopAll) return;
  }
}

Error CopyFile(const std::string& srcPath, const std::string& dstPath) {
  int src = ::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return errnoError("open", srcPath);

  std::string dir = DirPath(dstPath);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // rwxrwxrwx less the umask
    if (ec) {
      ::close(src);
      return Error::FromErrno(ec.value(), "mkdir", dir);
    }
  }

  // rwxrwxrwx less the umask, the mode backups have always been created with.
  int dst = ::open(dstPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777);
  if (dst < 0) {
    Error err = errnoError("open", dstPath);
    ::close(src);
    return err;
  }

  Error copyErr;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t got = ::read(src, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      copyErr = errnoError("read", srcPath);
      break;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(dst, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        copyErr = errnoError("write", dstPath);
        break;
      }
      done += put;
    }
    if (copyErr) break;
  }
  (void)::close(dst);  // close errors are ignored, as for every clean-up step
  (void)::close(src);
  return copyErr;
}

bool StringInSlice(std::string_view a, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

std::string MakeUtf8Valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const auto lead = static_cast<uint8_t>(s[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Length and allowed range of the second byte, from the table of well-formed sequences: the
    // narrowed ranges exclude overlong forms, surrogates and code points above U+10FFFF.
    size_t length = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead == 0xE0) {
      length = 3, lo = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
      length = 3;
    } else if (lead == 0xED) {
      length = 3, hi = 0x9F;
    } else if (lead == 0xF0) {
      length = 4, lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
      length = 4;
    } else if (lead == 0xF4) {
      length = 4, hi = 0x8F;
    }
    bool wellFormed = length > 0 && i + length <= n;
    for (size_t k = 1; wellFormed && k < length; ++k) {
      const auto b = static_cast<uint8_t>(s[i + k]);
      wellFormed = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (!wellFormed) {
      out += '?';
      ++i;
      continue;
    }
    if (s.substr(i, length) == "\xEF\xBF\xBD") {
      out += '?';  // U+FFFD would hide where the text was broken
    } else {
      out.append(s.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::pair<std::vector<uint8_t>, Error> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Error::FromErrno(errno, "open", path)};
  std::vector<uint8_t> data;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::FromErrno(errno, "read", path);
      (void)::close(fd);  // the read error is the one that matters
      return {{}, err};
    }
    if (n == 0) break;
    data.insert(data.end(), buffer, buffer + n);
  }
  (void)::close(fd);  // read-only: a failed close loses nothing
  return {std::move(data), Error()};
}

Error WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error::FromErrno(errno, "open", path);
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Error::FromErrno(errno, "write", path);
      (void)::close(fd);  // the write error comes first
      return err;
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Error::FromErrno(errno, "close", path);
  return Error();
}

}  // namespace util
