/*
 * Picks base directories from environment values that may be missing or unusable. The data and
 * cache lookups read their variable anew at each call and share one fallback rule, while the
 * choice of a private folder works on values passed in and hands back the first failed check as
 * its reason.
 */
#include "shell/xdg_dirs.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tervia::shell {

std::filesystem::path xdg_base_dir(const char* value, const std::filesystem::path& home, std::string_view fallback) {
  if (value && *value) {
    std::filesystem::path path(value);
    if (path.is_absolute()) return path;
  }
  return home / std::filesystem::path(fallback);
}

std::filesystem::path user_data_dir() {
  return xdg_base_dir(std::getenv("XDG_DATA_HOME"), g_get_home_dir(), ".local/share");
}

std::filesystem::path user_cache_dir() { return xdg_base_dir(std::getenv("XDG_CACHE_HOME"), g_get_home_dir(), ".cache"); }

std::optional<std::string> runtime_dir_problem(const char* value) {
  if (!value || !*value) return std::string("XDG_RUNTIME_DIR is not set");
  const std::string path(value);
  if (!std::filesystem::path(path).is_absolute()) return "XDG_RUNTIME_DIR is not an absolute path: " + path;
  // lstat looks at the last path component itself, so a link to a directory fails the S_ISDIR test
  // below; stat would let it pass.
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return "XDG_RUNTIME_DIR does not exist: " + path;
  if (!S_ISDIR(st.st_mode)) return "XDG_RUNTIME_DIR is not a directory: " + path;
  if (st.st_uid != getuid()) return "XDG_RUNTIME_DIR belongs to another user: " + path;
  // The mask covers the group and other bits: mode 0700 passes, 0750 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0) return "XDG_RUNTIME_DIR is open to other users: " + path;
  if (access(path.c_str(), W_OK | X_OK) != 0) return "XDG_RUNTIME_DIR is not writable: " + path;
  return std::nullopt;
}

PrivateBase private_base_dir(const char* runtime_value, const std::filesystem::path& cache_dir,
                             std::string_view identifier) {
  auto problem = runtime_dir_problem(runtime_value);
  // No problem implies a non-null value, which the path constructor needs.
  if (!problem) return {std::filesystem::path(runtime_value), std::nullopt};
  return {cache_dir / std::filesystem::path(identifier), std::move(problem)};
}

}  // namespace tervia::shell
