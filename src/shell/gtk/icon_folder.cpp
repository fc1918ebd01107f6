/*
 * Names, finds and deletes per-process folders under a runtime directory. The stale sweep turns
 * each entry's name back into a pid and skips it unless that pid is free. Both removal paths end
 * in the same helper, which checks ownership and file type before deleting, and drops errors.
 */
#include "shell/gtk/icon_folder.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace tervia::shell::gtk {

namespace {

constexpr std::string_view kPrefix = "tervia-translator-";

// Signal 0 delivers nothing and only tests for the pid; EPERM means it exists but belongs to
// another user, so it counts as running.
bool process_runs(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// A directory of ours, seen without following a symbolic link.
bool own_directory(const std::filesystem::path& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid();
}

void remove_folder(const std::filesystem::path& path) {
  std::error_code ignored;
  // remove_all removes links inside as links, never what they point to.
  if (own_directory(path)) std::filesystem::remove_all(path, ignored);
}

}  // namespace

std::filesystem::path icon_folder(const std::filesystem::path& runtime_dir, pid_t pid) {
  return runtime_dir / (std::string(kPrefix) + std::to_string(pid));
}

void remove_stale_icon_folders(const std::filesystem::path& runtime_dir) {
  std::error_code error;
  std::filesystem::directory_iterator it(runtime_dir, error), end;
  // A directory that cannot be opened, or an error midway, ends the sweep quietly.
  for (; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    const std::string_view digits = std::string_view(name).substr(kPrefix.size());
    pid_t pid = 0;
    const auto [end_of_number, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole rest must be a positive number that fits: "12x" stops at the x and is skipped.
    if (parsed != std::errc() || end_of_number != digits.data() + digits.size() || pid <= 0) continue;
    if (icon_folder(runtime_dir, pid).filename() != name) continue;  // "+1", "007": not a name we give
    if (pid == getpid() || process_runs(pid)) continue;
    remove_folder(it->path());
  }
}

void remove_own_icon_folder(const std::filesystem::path& runtime_dir) {
  remove_folder(icon_folder(runtime_dir, getpid()));
}

}  // namespace tervia::shell::gtk
