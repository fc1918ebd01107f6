#pragma once
// Replaces the program's executable with a verified package. The package is written, as it arrives, into a
// private file beside the executable (a new file with an unpredictable name, mode 0600, so nobody else can
// read or swap it); installing checks that file once more, makes it executable, flushes it to disk and
// renames it over the old file, so that a crash at any point leaves either the old program or the new one,
// never a partial file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/expected.hpp"

namespace tervia::shell::updater {

// Checks the staged file's content through its open descriptor (read from its start).
using StagedCheck = std::function<Expected<void, std::string>(int fd)>;

// A package file beside the program. Removed when dropped, unless installed.
class StagedPackage {
 public:
  // A new empty file in the folder of `target` (a link is followed to the file itself).
  static Expected<std::unique_ptr<StagedPackage>, std::string> create(const std::filesystem::path& target);
  ~StagedPackage();
  StagedPackage(const StagedPackage&) = delete;
  StagedPackage& operator=(const StagedPackage&) = delete;

  Expected<void, std::string> append(std::string_view bytes);
  // Checks the file with `check`, then renames it over the target. The file is gone afterwards either way.
  Expected<void, std::string> install(const StagedCheck& check);

  int fd() const noexcept { return fd_; }
  std::uint64_t size() const noexcept { return size_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  const std::filesystem::path& target() const noexcept { return target_; }

 private:
  StagedPackage(int fd, std::filesystem::path path, std::filesystem::path target)
      : fd_(fd), path_(std::move(path)), target_(std::move(target)) {}
  void discard();

  int fd_;
  std::filesystem::path path_;    // empty once installed or removed
  std::filesystem::path target_;  // the program's file itself
  std::uint64_t size_ = 0;
};

// The running program's executable file.
Expected<std::filesystem::path, std::string> running_executable();

}  // namespace tervia::shell::updater
