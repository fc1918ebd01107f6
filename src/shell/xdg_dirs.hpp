#pragma once
// The user's base directories by the XDG Base Directory rules, read from the environment without GLib: GLib
// takes a relative value as it stands (a data folder under the current directory) and an unusable runtime
// directory without a word.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tervia::shell {

// The directory named by an XDG variable's `value` when that is an absolute path; otherwise (unset, empty,
// or relative, which the rules say to ignore) `home` / `fallback`.
std::filesystem::path xdg_base_dir(const char* value, const std::filesystem::path& home, std::string_view fallback);

// $XDG_DATA_HOME, else ~/.local/share; $XDG_CACHE_HOME, else ~/.cache (the home folder as GLib knows it).
std::filesystem::path user_data_dir();
std::filesystem::path user_cache_dir();

// Why `value` (the value of XDG_RUNTIME_DIR) cannot hold this user's private files, or none when it can: it
// must be an absolute path to a directory, not a link, owned by this user, with no access for anyone else,
// that this process can write to.
std::optional<std::string> runtime_dir_problem(const char* value);

// Where the program's per-process private folders go: the runtime directory when it is usable; otherwise a
// folder of the program's own in the cache directory (`cache_dir` / `identifier`), with the reason the runtime
// directory was passed over.
struct PrivateBase {
  std::filesystem::path dir;
  std::optional<std::string> runtime_problem;
};
PrivateBase private_base_dir(const char* runtime_value, const std::filesystem::path& cache_dir,
                             std::string_view identifier);

}  // namespace tervia::shell
