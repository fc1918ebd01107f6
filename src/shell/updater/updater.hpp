#pragma once
// The shell's updater: asks the configured endpoint for a release, offers it only when it is strictly newer
// than the running version, downloads its package with size caps into a file beside the program (never
// into memory), verifies the package's minisign signature with the configured public key from that file
// and only then installs it over the program's executable by renaming the file.
//
// Thread-safe: check, download and install may run on different threads at once; installs are serialised.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "services/http/http_client.hpp"
#include "shell/app_config.hpp"
#include "shell/semver.hpp"
#include "shell/updater/install.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/release.hpp"
#include "utils/expected.hpp"
#include "utils/json.hpp"

namespace tervia::shell::updater {

inline constexpr std::string_view kNoValidReleaseText = "Could not fetch a valid release JSON from the remote";

struct UpdaterConfig {
  // Addresses with "{{target}}", "{{arch}}" and "{{current_version}}"; tried in order.
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of the minisign public-key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::filesystem::path executable;  // the file an update replaces; empty: the running program
  std::uint64_t max_package_bytes = 256ull * 1024 * 1024;
  std::uint64_t max_release_bytes = 1024 * 1024;
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_timeout{30 * 60'000};
};

// The updater of this build: the configured endpoints and key, the running version, this platform.
UpdaterConfig updater_config(const UpdaterSettings& settings, const SemVer& running_version);

// What a check offers the page.
struct Update {
  std::uint64_t id = 0;
  std::string version;
  std::optional<std::string> body;
  std::optional<std::string> date;

  // {"version", "body", "date", "id"}; absent notes and date are null.
  ojson to_json() const;
};

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress

  // {"event": "Started", "data": {"contentLength": n | null}}, {"event": "Progress", "data": {"chunkLength": n}},
  // {"event": "Finished"}.
  ojson to_json() const;
};
using DownloadListener = std::function<void(const DownloadEvent&)>;

class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  // None when the server has nothing newer than the running version.
  Expected<std::optional<Update>, std::string> check(std::stop_token token = {});
  // Downloads and verifies the package of an update found by `check` and keeps it for `install`, in a file
  // beside the program; only the latest downloaded package is kept (an earlier one's file is removed).
  Expected<void, std::string> download(std::uint64_t id, const DownloadListener& on_event, std::stop_token token = {});
  // Installs the package that `download` verified for this update.
  Expected<void, std::string> install(std::uint64_t id);
  Expected<void, std::string> download_and_install(std::uint64_t id, const DownloadListener& on_event,
                                                   std::stop_token token = {});

  // The endpoint with its variables replaced.
  std::string endpoint_url(std::string_view endpoint) const;
  const UpdaterConfig& config() const noexcept { return config_; }

  // Updates found and not yet dropped; the oldest are dropped beyond this count.
  static constexpr std::size_t kMaxPending = 8;

 private:
  struct Pending {
    Update update;
    ReleasePackage package;
  };
  // The one package that `download` verified and `install` may use: a file beside the program.
  struct Downloaded {
    std::uint64_t id = 0;
    std::unique_ptr<StagedPackage> file;
  };

  Expected<Pending, std::string> find(std::uint64_t id) const;
  // None for "no update" (204).
  Expected<std::optional<Release>, std::string> fetch_release(const std::string& url, std::stop_token token);
  // The package written to a file beside the program and verified there.
  Expected<std::unique_ptr<StagedPackage>, std::string> fetch_package(const Pending& pending,
                                                                      const DownloadListener& on_event,
                                                                      std::stop_token token);
  Expected<void, std::string> install_staged(const Pending& pending, StagedPackage& staged);

  UpdaterConfig config_;
  std::optional<SemVer> current_;
  http::Client check_client_;
  http::Client download_client_;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Pending> pending_;
  Downloaded downloaded_;
  std::uint64_t next_id_ = 1;
  std::mutex install_mutex_;
};

}  // namespace tervia::shell::updater
