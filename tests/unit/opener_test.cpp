// The system opener as the GTK shell starts it: a tool that cannot be started is a failure with the
// system's text, never a silent success; a started tool is success whatever it does later.
#include "shell/gtk/opener.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

using tervia::shell::gtk::spawn_opener;

TEST(Opener, ReportsAToolThatCannotBeStarted) {
  tervia::test::TempDir dir;
  const auto not_executable = (dir.path() / "opener").string();
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";

  struct Case {
    std::string tool;
    std::vector<std::string> args;
    bool started;
  } cases[] = {
      {"tervia-no-such-opener", {"/tmp"}, false},
      {not_executable, {"/tmp"}, false},
      {"true", {}, false},  // nothing to open
      {"true", {"/tmp"}, true},
      {"false", {"x-apple.systempreferences:whatever"}, true},  // its exit status is not reported
  };
  for (const auto& c : cases) {
    const auto started = spawn_opener(c.tool, c.args);
    EXPECT_EQ(static_cast<bool>(started), c.started) << c.tool;
    if (!started) {
      EXPECT_FALSE(started.error().empty()) << c.tool;
    }
  }
}
