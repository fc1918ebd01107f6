/*
 * Checks for a newer release, downloads its package and installs it over the program. check stores
 * each offer in pending_ under a new id, and the other calls look the offer up by that id.
 * download keeps one verified file in downloaded_ for a later install, while download_and_install
 * passes its file straight on. mutex_ guards the offers and the kept file and is not held during
 * network or install work; install_mutex_ lets one installation run at a time.
 */
#include "shell/updater/updater.hpp"

#include "services/logger.hpp"
#include "shell/updater/fetch.hpp"
#include "shell/updater/install.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"
#include "utils/try.hpp"

namespace tervia::shell::updater {
namespace {

std::string message_of(http::Error error) { return std::move(error.message); }

// A failed download or install step is one ERROR line; the result passes on unchanged.
template <class T>
Expected<T, std::string> logged(Expected<T, std::string> result, std::string_view failure) {
  if (!result) LOGGER().log("ERROR", std::string(failure) + result.error());
  return result;
}

constexpr std::string_view kDownloadFailed = "更新下载失败: ";
constexpr std::string_view kInstallFailed = "更新安装失败: ";

std::string no_usable_key(const std::string& why) { return "no usable public key is configured for updates: " + why; }

ojson text_or_null(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Called from the download loop on the caller's own thread with no lock held, so a slow listener
// slows the download. An empty listener is allowed.
void notify(const DownloadListener& on_event, DownloadEvent event) {
  if (on_event) on_event(event);
}

}  // namespace

// Only these three fields are set; the others, such as limits and timeouts, keep the defaults of
// UpdaterConfig.
UpdaterConfig updater_config(const UpdaterSettings& settings, const SemVer& running_version) {
  UpdaterConfig config;
  config.endpoints = settings.endpoints;
  config.pubkey = settings.pubkey;
  config.current_version = running_version.to_string();
  return config;
}

ojson Update::to_json() const {
  ojson out = ojson::object();
  out["version"] = version;
  // An absent text becomes null rather than a missing key, so the object has the same four keys
  // for each update.
  out["body"] = text_or_null(body);
  out["date"] = text_or_null(date);
  out["id"] = id;
  return out;
}

ojson DownloadEvent::to_json() const {
  ojson out = ojson::object();
  switch (kind) {
    case Kind::Started:
      out["event"] = "Started";
      // contentLength is null when the server announced no length, so a receiver cannot count on
      // knowing the total.
      out["data"] = ojson{{"contentLength", content_length ? ojson(*content_length) : ojson(nullptr)}};
      break;
    case Kind::Progress:
      out["event"] = "Progress";
      out["data"] = ojson{{"chunkLength", chunk_length}};
      break;
    case Kind::Finished:
      out["event"] = "Finished";
      break;
  }
  return out;
}

// Members are initialised in the order the class declares them, so config_ has to be declared
// before the others, which read it. A version that does not parse leaves current_ empty, and check
// reports it later instead of the constructor failing.
Updater::Updater(UpdaterConfig config)
    : config_(std::move(config)),
      current_(SemVer::parse(config_.current_version)),
      check_client_(http::Client::with_timeout_or_default(config_.check_timeout)),
      download_client_(http::Client::with_timeout_or_default(config_.download_timeout)) {}

std::string Updater::endpoint_url(std::string_view endpoint) const {
  // With target linux, arch x86_64 and version 1.2.0, the path
  // "/{{target}}/{{arch}}/{{current_version}}" becomes "/linux/x86_64/1.2.0". Each replacement
  // works on the result of the one before.
  std::string url = replace_all(endpoint, "{{current_version}}", config_.current_version);
  url = replace_all(url, "{{target}}", config_.target);
  return replace_all(url, "{{arch}}", config_.arch);
}

Expected<std::optional<Release>, std::string> Updater::fetch_release(const std::string& url,
                                                                     std::stop_token token) {
  auto response = TRY(fetch_for_update(check_client_, url, "application/json", token));
  const auto status = response->status();
  // An empty optional inside a successful result means the server has nothing to offer, which
  // check must keep apart from a failure.
  if (status == 204) return std::optional<Release>();
  if (status < 200 || status >= 300) return unexpected("the update server answered with status " + std::to_string(status));
  // An announced length over the limit is refused before reading; the loop below counts as well,
  // since the header may be absent.
  if (auto length = response->content_length(); length && *length > config_.max_release_bytes)
    return unexpected(std::string("the release description is too large"));
  std::string body;
  for (;;) {
    const auto chunk = TRY_MAP(response->next_chunk(token), message_of);
    if (!chunk) break;
    body += *chunk;
    if (body.size() > config_.max_release_bytes) return unexpected(std::string("the release description is too large"));
  }
  return std::optional<Release>(TRY(parse_release(body, config_.target + "-" + config_.arch)));
}

Expected<std::optional<Update>, std::string> Updater::check(std::stop_token token) {
  if (config_.endpoints.empty()) return unexpected(std::string("Updater does not have any endpoints set."));
  if (!current_) return unexpected("the running version " + config_.current_version + " is not a semantic version");
  std::string cause;
  // Endpoints are tried in order and only a failed fetch moves on to the next. The first usable
  // answer decides, even if it says there is nothing new.
  for (const auto& endpoint : config_.endpoints) {
    const std::string url = endpoint_url(endpoint);
    // Checked outside fetch_release so that a forbidden address in the settings ends the whole
    // check instead of being skipped as an endpoint that is down.
    TRY(check_update_transport(url));
    auto fetched = fetch_release(url, token);
    if (!fetched) {
      // Without this test a cancelled request would be logged as a failed endpoint and the next
      // one would be tried.
      if (token.stop_requested()) return unexpected(std::string("the update check was cancelled"));
      LOGGER().log("ERROR", "更新检查失败: " + url + ": " + fetched.error());
      // Overwritten on each failure, so the final message carries the error of the last endpoint.
      cause = std::move(fetched).error();
      continue;
    }
    if (!*fetched) return std::optional<Update>();  // 204: nothing new
    const Release* release = &**fetched;
    // Only a strictly newer release is an update: never a downgrade, however validly it is signed.
    if (!(release->version > *current_)) return std::optional<Update>();
    // Tested only after the version comparison, so a release that is not newer ends quietly even
    // when it has no package for this platform.
    if (!release->package) {
      return unexpected("the release " + release->version_text + " has no package for " + config_.target + "-" +
                        config_.arch);
    }
    Pending pending;
    pending.update.version = release->version_text;
    pending.update.body = release->notes;
    pending.update.date = release->pub_date;
    pending.package = *release->package;
    std::unique_ptr<StagedPackage> dropped;  // removed once the lock is given up
    std::lock_guard lock(mutex_);
    pending.update.id = next_id_++;
    // Copied before pending is moved into the map; the caller gets the copy, while the package
    // address and signature stay in pending_.
    Update offered = pending.update;
    pending_.emplace(offered.id, std::move(pending));
    while (pending_.size() > kMaxPending) pending_.erase(pending_.begin());
    // Runs after the trimming above: a kept file whose offer was just erased could no longer be
    // installed, because install looks the id up first.
    if (downloaded_.file && !pending_.contains(downloaded_.id)) dropped = std::move(downloaded_.file);
    return std::optional<Update>(std::move(offered));
  }
  // The cause may carry the server's own text: bounded like every text from outside.
  return unexpected(std::string(kNoValidReleaseText) + ": " + sanitize_external_error(cause, std::string_view()));
}

Expected<Updater::Pending, std::string> Updater::find(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return unexpected("unknown update " + std::to_string(id) + "; check for updates again");
  // Returns a copy, so the caller can work for minutes without the lock while another check erases
  // the entry.
  return it->second;
}

Expected<std::unique_ptr<StagedPackage>, std::string> Updater::fetch_package(const Pending& pending,
                                                                             const DownloadListener& on_event,
                                                                             std::stop_token token) {
  // Key and signature first: nothing is downloaded that could not be verified.
  const auto key = TRY_MAP(parse_minisign_public_key(config_.pubkey), no_usable_key);
  const auto signature = TRY(parse_minisign_signature(pending.package.signature));
  std::filesystem::path target = config_.executable;
  if (target.empty()) target = TRY(running_executable());
  // The file first: a folder the update cannot be written to fails before anything is downloaded.
  auto staged = TRY(StagedPackage::create(target));

  auto response = TRY(fetch_for_update(download_client_, pending.package.url, "application/octet-stream", token));
  const auto status = response->status();
  if (status < 200 || status >= 300)
    return unexpected("the update download failed with status " + std::to_string(status));
  const std::string too_large = "the update is larger than " + std::to_string(config_.max_package_bytes) + " bytes";
  const auto length = response->content_length();
  if (length && *length > config_.max_package_bytes) return unexpected(too_large);

  notify(on_event, {DownloadEvent::Kind::Started, length, 0});
  for (;;) {
    const auto chunk = TRY_MAP(response->next_chunk(token), message_of);
    if (!chunk) break;
    // Computed before the append so that excess bytes never reach the disk: with 900 bytes staged
    // and 1000 announced, a chunk of 200 gives 1100 and is refused.
    const std::uint64_t total = staged->size() + chunk->size();
    if (total > config_.max_package_bytes) return unexpected(too_large);
    if (length && total > *length) return unexpected(std::string("the update server sent more bytes than it announced"));
    TRY(staged->append(*chunk));
    notify(on_event, {DownloadEvent::Kind::Progress, std::nullopt, chunk->size()});
  }
  // A connection that ends early can look like a normal end of the body; comparing with the
  // announced length reports it as such instead of as a bad signature.
  if (length && staged->size() != *length) {
    return unexpected("the update download ended after " + std::to_string(staged->size()) + " of " +
                      std::to_string(*length) + " bytes");
  }
  // Finished means that all bytes have arrived, not that they are valid: the verification below
  // can still fail after this event.
  notify(on_event, {DownloadEvent::Kind::Finished, std::nullopt, 0});

  // Reads back what was written to the file, so the returned package has passed both signature
  // checks as it lies on disk.
  TRY(verify_minisign_file(key, signature, staged->fd(), config_.max_package_bytes));
  return staged;
}

Expected<void, std::string> Updater::install_staged(const Pending& pending, StagedPackage& staged) {
  const auto key = TRY_MAP(parse_minisign_public_key(config_.pubkey), no_usable_key);
  const auto signature = TRY(parse_minisign_signature(pending.package.signature));
  // Held from the second verification through the rename. mutex_ is taken inside it further down,
  // so code that needs both must lock in this order to avoid a deadlock.
  std::lock_guard lock(install_mutex_);
  // Verified again from the file as it will be installed: it waited beside the program since the download.
  TRY(staged.install([&](int fd) { return verify_minisign_file(key, signature, fd, config_.max_package_bytes); }));
  LOGGER().log("INFO", "更新已安装: " + pending.update.version);
  // A package kept from an earlier download was meant for the program just replaced.
  std::unique_ptr<StagedPackage> dropped;
  std::lock_guard pending_lock(mutex_);
  // Moved out under the lock and destroyed after it, since dropped is declared before
  // pending_lock. After install the slot is normally empty already; after download_and_install it
  // may hold an earlier download.
  dropped = std::move(downloaded_.file);
  return {};
}

Expected<void, std::string> Updater::download(std::uint64_t id, const DownloadListener& on_event,
                                              std::stop_token token) {
  const Pending pending = TRY(find(id));
  // Runs without the lock, so checks and other downloads can proceed meanwhile.
  auto staged = TRY(logged(fetch_package(pending, on_event, token), kDownloadFailed));
  std::unique_ptr<StagedPackage> replaced;  // removed once the lock is given up
  std::lock_guard lock(mutex_);
  // The offer may have been pushed out by newer checks during the download. The new file is then
  // deleted on return, and the one kept before stays.
  if (!pending_.contains(id)) return unexpected("unknown update " + std::to_string(id) + "; check for updates again");
  replaced = std::move(downloaded_.file);
  // There is a single slot: a finished download replaces the kept file even if that belongs to
  // another id.
  downloaded_ = Downloaded{id, std::move(staged)};
  return {};
}

Expected<void, std::string> Updater::install(std::uint64_t id) {
  const Pending pending = TRY(find(id));
  std::unique_ptr<StagedPackage> staged;
  {
    std::lock_guard lock(mutex_);
    // Ownership leaves the slot before installing, so two calls cannot install the same file. It
    // is not put back after a failure, and the update must then be downloaded again.
    if (downloaded_.file && downloaded_.id == id) staged = std::move(downloaded_.file);
  }
  // The block above has released mutex_ by now, which is necessary because install_staged locks it
  // again.
  if (!staged) return unexpected("the update " + pending.update.version + " has not been downloaded");
  return logged(install_staged(pending, *staged), kInstallFailed);
}

Expected<void, std::string> Updater::download_and_install(std::uint64_t id, const DownloadListener& on_event,
                                                          std::stop_token token) {
  // This copy is enough for the whole run: unlike download, the offer is not looked up again
  // afterwards, so a check that erases it meanwhile does not stop the installation.
  const Pending pending = TRY(find(id));
  auto staged = TRY(logged(fetch_package(pending, on_event, token), kDownloadFailed));
  return logged(install_staged(pending, *staged), kInstallFailed);
}

}  // namespace tervia::shell::updater
