#pragma once
// The program's private icon folder in the user's runtime directory, one per process ("tervia-translator-<pid>"):
// the tray's icon theme path. Each process removes its own at exit and, at start, those of processes that no
// longer run.
#include <sys/types.h>

#include <filesystem>

namespace tervia::shell::gtk {

std::filesystem::path icon_folder(const std::filesystem::path& runtime_dir, pid_t pid);

// Removes the folders of processes that no longer run. Only real directories (never what a symbolic link
// points to) named for a pid and owned by this user; anything else under `runtime_dir` is left alone.
void remove_stale_icon_folders(const std::filesystem::path& runtime_dir);

// Removes this process's folder, if there is one.
void remove_own_icon_folder(const std::filesystem::path& runtime_dir);

}  // namespace tervia::shell::gtk
