/*
 * Checks how XDG environment values become folders: which ones are accepted, which are refused and
 * with what reason, and what is used instead. The values are passed in as arguments, so the tests
 * leave the process environment alone. The runtime folder tests build real folders, files and
 * links under a TempDir, since there the answer depends on what is on disk.
 */
#include "shell/xdg_dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

using namespace tervia::shell;
namespace fs = std::filesystem;
using tervia::test::TempDir;

TEST(XdgDirs, OnlyAbsoluteValuesCount) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"/data/home", "/data/home"},
      {nullptr, "/home/u/.local/share"},
      {"", "/home/u/.local/share"},
      {"relative/share", "/home/u/.local/share"},
      {".", "/home/u/.local/share"},
      {"~/share", "/home/u/.local/share"},  // no shell expands it: relative too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xdg_base_dir(c.value, "/home/u", ".local/share"), fs::path(c.expected)) << (c.value ? c.value : "unset");
  }
}

TEST(XdgDirs, RuntimeDirectoryMustBeOursAndPrivate) {
  TempDir root;
  const fs::path own = root / "own";
  fs::create_directory(own);
  // The mode is set by chmod because create_directory filters its mode through the umask, which
  // differs between machines.
  chmod(own.c_str(), 0700);
  const fs::path open_to_all = root / "open";
  fs::create_directory(open_to_all);
  chmod(open_to_all.c_str(), 0777);
  const fs::path file = root / "file";
  tervia::test::write_file(file, "x");
  const fs::path link = root / "link";
  // The link points at the folder that is accepted under its own name, so its refusal can only
  // come from the link itself not being followed.
  fs::create_directory_symlink(own, link);

  EXPECT_EQ(runtime_dir_problem(own.c_str()), std::nullopt);
  const std::pair<fs::path, const char*> refused[] = {
      {"", "XDG_RUNTIME_DIR is not set"},
      {"run/user", "XDG_RUNTIME_DIR is not an absolute path: run/user"},
      {root / "absent", "XDG_RUNTIME_DIR does not exist: "},
      {file, "XDG_RUNTIME_DIR is not a directory: "},
      {link, "XDG_RUNTIME_DIR is not a directory: "},
      {open_to_all, "XDG_RUNTIME_DIR is open to other users: "},
  };
  for (const auto& [value, why] : refused) {
    const auto problem = runtime_dir_problem(value.c_str());
    ASSERT_TRUE(problem) << value;
    // rfind with position 0 matches only at the start, so this is a prefix test; what follows the
    // colon is left out of the comparison.
    EXPECT_EQ(problem->rfind(why, 0), 0u) << *problem;
  }
  EXPECT_EQ(runtime_dir_problem(nullptr), "XDG_RUNTIME_DIR is not set");
  // Another user's folder, as su and sudo -u leave the variable: root's / for a user, nobody's for root.
  fs::path others = "/";
  if (getuid() == 0) {
    others = root / "nobody";
    fs::create_directory(others);
    // Mode 0700 leaves the owner as the only thing wrong with this folder.
    chmod(others.c_str(), 0700);
    ASSERT_EQ(chown(others.c_str(), 65534, 65534), 0);
  }
  EXPECT_EQ(runtime_dir_problem(others.c_str()), "XDG_RUNTIME_DIR belongs to another user: " + others.string());
}

TEST(XdgDirs, PrivateFoldersFallBackToTheProgramsCacheFolder) {
  TempDir root;
  const fs::path runtime = root / "run";
  fs::create_directory(runtime);
  chmod(runtime.c_str(), 0700);
  const auto usable = private_base_dir(runtime.c_str(), "/c", "app.id");
  EXPECT_EQ(usable.dir, runtime);
  EXPECT_FALSE(usable.runtime_problem);

  tervia::test::write_file(root / "file", "x");
  // A plain file stands in for an unusable runtime folder. The fallback appends the id, giving
  // /c/app.id, while the usable runtime folder above came back without it. Only the path is
  // compared, so /c need not exist.
  const auto fallback = private_base_dir((root / "file").c_str(), "/c", "app.id");
  EXPECT_EQ(fallback.dir, fs::path("/c/app.id"));
  ASSERT_TRUE(fallback.runtime_problem);
  EXPECT_NE(fallback.runtime_problem->find("not a directory"), std::string::npos);
}
