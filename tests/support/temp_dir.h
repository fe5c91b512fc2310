// A fresh folder under /tmp for one test, removed with everything in it afterwards.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Gives a test a scratch folder on disk and small helpers to fill and inspect it. The constructor
// creates the folder and keeps its path, the members build on that path, and the destructor
// removes the tree by it. Copying is forbidden because two owners would each remove the same
// folder.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qor_framework_test.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // Names in the folder, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path_.c_str());
    if (dir == nullptr) return names;
    while (const dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline mode_t fileMode(const std::string& path) {
  struct stat st {};
  // Reads a symbolic link itself, not its target. A failed lookup gives 0, the same as a file
  // without permission bits.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Drops the file type: 0100600 becomes 0600.
  return st.st_mode & 07777;
}
