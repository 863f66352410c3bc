// A scratch directory for one test, removed with everything in it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace zel_test {

// The object owns its directory: the constructor creates it and the destructor removes it. Copying
// is disabled because two owners would delete the same directory. When creation fails, path() is
// empty, and a test should check that first.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/zel-test-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that ends in NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) {
      path_ = buffer.data();
    }
  }
  ~TempDir() {
    // names() returns a finished list, so no directory stream is open while entries are being
    // deleted.
    for (const std::string& name : names()) {
      ::unlink((path_ + "/" + name).c_str());
    }
    ::rmdir(path_.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  std::vector<std::string> names() const {
    std::vector<std::string> found;
    DIR* dir = ::opendir(path_.c_str());
    if (dir == nullptr) {
      return found;
    }
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        found.push_back(name);
      }
    }
    ::closedir(dir);
    return found;
  }

 private:
  std::string path_;
};

// Plain read(2)/write(2): stream iterators trip g++'s -Wnull-dereference.
inline std::string read_all(const std::string& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened gives the same empty text as an empty file.
  if (fd < 0) {
    return text;
  }
  char buffer[8192];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof(buffer))) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

inline void write_all(const std::string& file, const std::string& text) {
  // The mode applies only when the file is created; an existing one keeps its mode.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  std::size_t done = 0;
  // write may accept only part of the text, so the loop continues from the first byte not yet
  // written.
  while (done < text.size()) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put <= 0) {
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  ::close(fd);
}

inline unsigned mode_of(const std::string& file) {
  struct stat info {};
  // A file that is missing gives 0, which fails a comparison with 0600.
  return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 0777u) : 0u;
}

}  // namespace zel_test
