// Files for tests: a scoped temporary directory, and whole-file reads and writes that
// do not go through the code under test.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::testing {

// A fresh temporary directory, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `contents` to `name` inside the directory and returns its path.
  std::string write(const std::string& name, std::string_view contents) const;

 private:
  std::string path_;
};

// Creates or truncates the file at `path` and writes `contents`; false on failure.
bool writeTextFile(const std::string& path, std::string_view contents);

// The whole file at `path`, or empty text when it cannot be read.
std::string readFileOrEmpty(const std::string& path);

// Whether anything (a link not followed) is at `path`.
bool fileExists(const std::string& path);

}  // namespace quorvel::testing
