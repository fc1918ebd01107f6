/*
 * Checks the clean-up of per-process icon folders: one call removes those whose process has ended,
 * another the caller's own. Real pids make the cases: reaped children, this process and its
 * parent. A second temporary folder is the target of links and must keep its content.
 */
#include "shell/gtk/icon_folder.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

using namespace tervia::shell::gtk;
namespace fs = std::filesystem;
using tervia::test::TempDir;

namespace {

// A pid that ran and has ended.
pid_t ended_pid() {
  // The child is reaped by waitpid, since a zombie would still hold its pid. _exit keeps the
  // forked copy from running the test program's exit handlers.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

}  // namespace

TEST(IconFolder, StartRemovesOnlyTheFoldersOfEndedProcesses) {
  TempDir runtime, outside;
  touch(outside / "keep");
  const pid_t ended = ended_pid();
  const pid_t other_ended = ended_pid();

  const fs::path stale = icon_folder(runtime.path(), ended);
  fs::create_directory(stale);
  touch(stale / "tervia-translator-tray-1-symbolic.svg");
  fs::create_directory_symlink(outside.path(), stale / "link");  // removed as a link, not followed
  const fs::path own = icon_folder(runtime.path(), getpid());
  const fs::path parent = icon_folder(runtime.path(), getppid());
  fs::create_directory(own);
  fs::create_directory(parent);
  // Not ours to remove: a link in the folder's name, a plain file, names we never give.
  const fs::path link = icon_folder(runtime.path(), other_ended);
  fs::create_directory_symlink(outside.path(), link);
  const fs::path file = runtime / ("tervia-translator-" + std::to_string(other_ended + 1000000));
  touch(file);
  std::vector<fs::path> kept = {own, parent, file};
  // Near misses of the name pattern. A lenient number parser would accept "+1" or "0007", so the
  // digits must be exactly as a pid is printed.
  for (const char* name : {"tervia-translator-", "tervia-translator-abc", "tervia-translator-+1",
                           "tervia-translator-0007", "tervia-translator-1x", "other-1"}) {
    fs::create_directory(runtime / name);
    kept.push_back(runtime / name);
  }

  remove_stale_icon_folders(runtime.path());

  // symlink_status looks at the entry itself and does not follow a link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(outside / "keep"));

  remove_own_icon_folder(runtime.path());
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(fs::exists(parent));
}

TEST(IconFolder, AMissingRuntimeFolderIsNoError) {
  TempDir runtime;
  // There is no assertion because the test fails if either call throws.
  remove_stale_icon_folders(runtime / "absent");
  remove_own_icon_folder(runtime / "absent");
}
