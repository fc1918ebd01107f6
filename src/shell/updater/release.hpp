#pragma once
// The update server's release description: "version", "notes", "pub_date", and either "platforms" (entries
// keyed "<target>-<arch>", each with "url" and "signature") or "url" and "signature" at the top level.
#include <optional>
#include <string>
#include <string_view>

#include "shell/semver.hpp"
#include "utils/expected.hpp"

namespace tervia::shell::updater {

struct ReleasePackage {
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

struct Release {
  SemVer version;
  std::string version_text;  // as the server wrote it, less a leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // The package for this platform; none when the description lists other platforms only.
  std::optional<ReleasePackage> package;
};

// Fails when the text is not a release description. `platform_key` is e.g. "linux-x86_64".
Expected<Release, std::string> parse_release(std::string_view json_text, std::string_view platform_key);

}  // namespace tervia::shell::updater
