#pragma once
// A unique temporary folder for one test, removed with everything in it when the fixture ends.
#include <filesystem>
#include <string>

namespace tervia::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `file`, replacing it.
void write_file(const std::filesystem::path& file, const std::string& content);

}  // namespace tervia::test
