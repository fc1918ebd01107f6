// The updater against a loopback update server: check, version rules, signed download, install into a
// temporary copy of the program, and every refusal leaving the program as it was.
#include "shell/updater/updater.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "shell/updater/install.hpp"
#include "support/fake_provider_server.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"

using namespace tervia;
using namespace tervia::shell::updater;
using tervia::testing::FakeProviderServer;
using tervia::testing::MinisignKeys;
using tervia::testing::ScriptedResponse;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as empty text.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Names in the folder other than the program: leftovers of an install.
std::vector<std::string> other_files(const fs::path& folder, const fs::path& program) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path() != program) names.push_back(e.path().filename().string());
  }
  return names;
}

// A failed stat is reported as a test failure but does not stop the test; the caller then gets a
// zeroed struct.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Heap bytes in use, as the allocator counts them (large blocks are mapped on their own).
std::size_t heap_in_use() {
  // uordblks counts bytes handed out from the ordinary heap, hblkhd those in blocks mapped
  // separately. A string of several megabytes can land in either, so both are added.
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// Whether `heap_in_use` sees allocations at all (not under a sanitizer's own allocator).
bool heap_is_measurable() {
  const std::size_t before = heap_in_use();
  std::string block(16 * 1024 * 1024, 'm');
  const bool seen = heap_in_use() >= before + block.size();
  // Using the block after the measurement keeps it allocated while the heap is being counted.
  return seen && !block.empty();
}

// Answers with a status and headers but no body chunks.
ScriptedResponse status_only(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedResponse r;
  r.status = status;
  r.headers = std::move(headers);
  r.framing = ScriptedResponse::Framing::ContentLength;
  return r;
}

// Cuts the bytes into pieces and sends them with a Content-Length. With the default piece size,
// 200000 bytes give 13 chunks: twelve of 16384 and a last one of 3392.
ScriptedResponse package_reply(const std::string& bytes, std::size_t chunk = 16 * 1024) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  for (std::size_t i = 0; i < bytes.size(); i += chunk) r.chunks.push_back(bytes.substr(i, chunk));
  r.framing = ScriptedResponse::Framing::ContentLength;
  return r;
}

struct Recorder {
  std::mutex mu;
  std::vector<DownloadEvent> events;
  // The returned callback points at this recorder, which therefore has to outlive the download it
  // listens to.
  DownloadListener listener() {
    return [this](const DownloadEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  // Reads without the lock, so call it once the download has returned.
  std::uint64_t progress_total() {
    std::uint64_t total = 0;
    for (const auto& e : events)
      if (e.kind == DownloadEvent::Kind::Progress) total += e.chunk_length;
    return total;
  }
};

// Each test gets a folder holding nothing but the program. Any other name found there later is
// thus something the updater put there and left behind.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tervia::testing::clear_proxy_environment(); }

  void SetUp() override {
    ASSERT_TRUE(keys_.ok()) << "minisign could not make a key pair";
    program_ = dir_.path() / "tervia-translator";
    tervia::test::write_file(program_, original_);
    ::chmod(program_.c_str(), 0755);
    package_.reserve(200000);
    // 251 is prime and does not divide 7919, so the pattern runs through 251 different byte
    // values, zero included, before it repeats: 0, 138, 25 and so on. The largest product is about
    // 1.58 billion, which still fits an int.
    for (int i = 0; package_.size() < 200000; ++i) package_ += static_cast<char>((i * 7919) % 251);
  }

  UpdaterConfig config() const {
    UpdaterConfig c;
    c.endpoints = {server_.url("/translator/update/{{target}}/{{arch}}/{{current_version}}")};
    c.pubkey = keys_.public_key_base64();
    c.current_version = "1.4.1";
    c.executable = program_;
    // Well above the 200000 bytes of package_, and small enough for the size tests to exceed by a
    // single byte.
    c.max_package_bytes = 1024 * 1024;
    return c;
  }

  // Builds the release description the server hands out. The signature text is base64-encoded
  // here, so callers pass it as the signer gave it. With per_platform off, url and signature sit
  // at the top level instead of under a platform key.
  std::string release(const std::string& version, const std::string& signature, bool per_platform = true,
                      const std::string& url_path = "/download/tervia-translator") const {
    ojson package{{"signature", MinisignKeys::base64(signature)}, {"url", server_.url(url_path)}};
    ojson r{{"version", version}, {"notes", "Fixes\nand more"}, {"pub_date", "2026-12-01T10:00:00Z"}};
    if (per_platform) {
      // The entry for the other platform is a decoy: choosing it would give a wrong address and an
      // unusable signature.
      r["platforms"] = ojson{{"darwin-aarch64", ojson{{"signature", "x"}, {"url", "https://example.com/mac"}}},
                             {"linux-x86_64", package}};
    } else {
      r["url"] = package["url"];
      r["signature"] = package["signature"];
    }
    return dump_json(r);
  }

  // Checks against a newer release signed over `signed_bytes`; the offered update.
  Update offer(Updater& updater, const std::string& signature) {
    server_.enqueue(ScriptedResponse::json(200, release("1.5.0", signature)));
    auto found = updater.check();
    // These are EXPECTs because a function that returns a value cannot use ASSERT. On failure the
    // caller goes on with a default Update, and the test is already marked as failed.
    EXPECT_TRUE(found) << (found ? "" : found.error());
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : Update{};
  }

  // Compares the content of the program and the folder listing, so a leftover staged file fails
  // the test as surely as a changed program does.
  void expect_untouched() {
    EXPECT_EQ(read_all(program_), original_);
    EXPECT_EQ(other_files(dir_.path(), program_), std::vector<std::string>{});
  }

  MinisignKeys keys_;
  FakeProviderServer server_;
  tervia::test::TempDir dir_;
  fs::path program_;
  const std::string original_ = "#!/bin/sh\necho the old program\n";
  std::string package_;
};

TEST_F(UpdaterTest, NoUpdateWhenTheServerAnswers204) {
  Updater updater(config());
  server_.enqueue(status_only(204));
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  // The outer result is a success and the inner optional is empty: no update is an answer, not an
  // error.
  EXPECT_FALSE(*found);
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "GET");
  // The three placeholders of the endpoint are filled in with the system, the architecture and the
  // current version.
  EXPECT_EQ(server_.requests()[0].target, "/translator/update/linux/x86_64/1.4.1");
  EXPECT_EQ(server_.requests()[0].header("Accept"), "application/json");
}

TEST_F(UpdaterTest, OlderAndEqualVersionsAreNotOffered) {
  Updater updater(config());
  const std::string sig = keys_.sign(package_);
  // None of these is above 1.4.1. A leading v and build metadata do not count, a pre-release such
  // as 1.4.1-rc.1 sorts below its release, and 1.3.20 is older because the minor number is
  // compared before the patch.
  for (const char* version : {"1.4.1", "v1.4.1", "1.4.1+build.7", "1.4.1-rc.1", "1.4.0", "0.9.9", "1.3.20"}) {
    server_.enqueue(ScriptedResponse::json(200, release(version, sig)));
    auto found = updater.check();
    ASSERT_TRUE(found) << version << ": " << found.error();
    EXPECT_FALSE(*found) << version;
  }
  // Nothing was downloaded.
  EXPECT_EQ(server_.request_count(), 7u);
}

TEST_F(UpdaterTest, NewerReleaseIsInstalledOverTheProgram) {
  struct Case {
    bool per_platform;
    bool legacy;
  };
  // Covers both layouts of the release description and both signature kinds; the flat layout is
  // tried with the non-legacy kind.
  for (Case c : {Case{true, false}, Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "per_platform=" << c.per_platform << " legacy=" << c.legacy);
    // The round before left the new package here, so the old program is put back first.
    tervia::test::write_file(program_, original_);
    Updater updater(config());
    // The version is sent with a leading v and reported without it.
    server_.enqueue(ScriptedResponse::json(200, release("v1.5.0", keys_.sign(package_, c.legacy), c.per_platform)));
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    const Update& update = **found;
    EXPECT_EQ(update.version, "1.5.0");
    EXPECT_EQ(update.body, "Fixes\nand more");
    EXPECT_EQ(update.date, "2026-12-01T10:00:00Z");
    EXPECT_EQ(dump_json(update.to_json()),
              R"({"version":"1.5.0","body":"Fixes\nand more","date":"2026-12-01T10:00:00Z","id":)" +
                  std::to_string(update.id) + "}");

    // Requests pile up over the rounds, so this count is the index of the download request about
    // to be made.
    const std::size_t before = server_.request_count();
    server_.enqueue(package_reply(package_));
    Recorder recorder;
    auto installed = updater.download_and_install(update.id, recorder.listener());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(server_.requests()[before].target, "/download/tervia-translator");

    EXPECT_EQ(read_all(program_), package_);
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    // The old program's 0755 has to hold for the new file too, or it could not be started.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(other_files(dir_.path(), program_), std::vector<std::string>{});

    // Started comes first and Finished last, with at least one Progress between them.
    ASSERT_GE(recorder.events.size(), 3u);
    EXPECT_EQ(recorder.events.front().kind, DownloadEvent::Kind::Started);
    EXPECT_EQ(recorder.events.front().content_length, package_.size());
    EXPECT_EQ(recorder.events.back().kind, DownloadEvent::Kind::Finished);
    for (std::size_t i = 1; i + 1 < recorder.events.size(); ++i)
      EXPECT_EQ(recorder.events[i].kind, DownloadEvent::Kind::Progress);
    EXPECT_EQ(recorder.progress_total(), package_.size());
  }
}

TEST_F(UpdaterTest, TheRunningProgramsCopyIsReplaced) {
  // A copy of a real executable (this test program), replaced and still runnable as a file of its own.
  auto self = running_executable();
  ASSERT_TRUE(self) << self.error();
  // SetUp has already written a file here, and copy_file would fail on it without this option.
  fs::copy_file(*self, program_, fs::copy_options::overwrite_existing);
  const std::string new_program = "#!/bin/sh\nexit 42\n";
  auto c = config();
  Updater updater(c);
  Update update = offer(updater, keys_.sign(new_program));
  server_.enqueue(package_reply(new_program));
  ASSERT_TRUE(updater.download_and_install(update.id, {}));
  EXPECT_EQ(read_all(program_), new_program);
  // Running the file proves more than reading it: it has to be executable and complete. The exit
  // code 42 can come only from the new script, since the shell reports 126 or 127 when it cannot
  // run a file.
  int status = std::system(program_.c_str());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}

TEST_F(UpdaterTest, EveryBadDownloadIsRefusedWithNothingInstalled) {
  MinisignKeys other;
  ASSERT_TRUE(other.ok());
  std::string tampered = package_;
  // Flips one bit and keeps the length, so nothing but the signature check can notice.
  tampered[1234] ^= 0x01;
  std::string comment_altered = keys_.sign(package_);
  {
    auto pos = comment_altered.find("\ntrusted comment: ");
    ASSERT_NE(pos, std::string::npos);
    // The searched text is 18 characters long, newline included, so the X becomes the first
    // character of the comment itself. The signature over the package stays valid; minisign's
    // second signature, which covers the comment, does not.
    comment_altered.insert(pos + 18, "X");
  }

  struct Case {
    const char* name;
    std::string signature;
    ScriptedResponse reply;
    const char* error_part;
  };
  ScriptedResponse longer = package_reply(package_);  // announces more than it sends, then closes
  // The connection ends 100 bytes short of the announced length, so the transfer fails before the
  // content matters.
  longer.declared_length = package_.size() + 100;
  ScriptedResponse shorter = package_reply(package_);  // announces less than the package
  // The client stops at the announced length and holds 199900 good bytes. The transfer looks
  // complete, and the signature is what refuses it.
  shorter.declared_length = package_.size() - 100;
  // One byte over the limit, ended by closing the connection. Without a length to look at, the
  // limit has to be enforced by counting what arrives.
  ScriptedResponse unframed = package_reply(std::string(1024 * 1024 + 1, 'a'));
  unframed.framing = ScriptedResponse::Framing::Close;
  // Where the transport or the size is at fault, the signature is a good one, so the refusal
  // cannot come from it. The error part shows that each case fails for its own reason.
  const std::vector<Case> cases = {
      {"tampered package", keys_.sign(package_), package_reply(tampered), "does not match"},
      {"another key", other.sign(package_), package_reply(package_), "another key"},
      {"altered trusted comment", comment_altered, package_reply(package_), "trusted comment"},
      {"longer Content-Length", keys_.sign(package_), longer, "bytes remaining"},
      {"shorter Content-Length", keys_.sign(package_), shorter, "does not match"},
      {"redirect to http", keys_.sign(package_),
       status_only(302, {{"Location", "http://updates.example.com/tervia-translator"}}), "https only"},
      {"not found", keys_.sign(package_), status_only(404), "status 404"},
      {"announced too large", keys_.sign(package_), [] {
         ScriptedResponse r = status_only(200);
         // No body follows, so the refusal has to come from the announced length alone.
         r.declared_length = 1024 * 1024 + 1;
         return r;
       }(), "larger than"},
      {"too large without a length", keys_.sign(std::string(1024 * 1024 + 1, 'a')), unframed, "larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Updater updater(config());
    Update update = offer(updater, c.signature);
    // Counted after the check, so the difference below is the download by itself.
    const std::size_t before = server_.request_count();
    server_.enqueue(c.reply);
    Recorder recorder;
    auto installed = updater.download_and_install(update.id, recorder.listener());
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find(c.error_part), std::string::npos) << installed.error();
    // The redirect's http address was never asked.
    EXPECT_EQ(server_.request_count(), before + 1);
    expect_untouched();
  }
}

TEST_F(UpdaterTest, RedirectsWithinTheAllowedTransportAreFollowed) {
  Updater updater(config());
  // A relative Location is resolved against the address that was asked. The package's redirect
  // further down uses a full address on the same local server.
  server_.enqueue(status_only(307, {{"Location", "/releases/latest.json"}}));
  server_.enqueue(ScriptedResponse::json(200, release("1.5.0", keys_.sign(package_))));
  auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  server_.enqueue(status_only(302, {{"Location", server_.url("/cdn/tervia-translator")}}));
  server_.enqueue(package_reply(package_));
  ASSERT_TRUE(updater.download_and_install((*found)->id, {}));
  EXPECT_EQ(read_all(program_), package_);
  auto requests = server_.requests();
  // Two requests for the check and two for the download; the odd indexes are the ones that
  // followed a redirect.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].target, "/releases/latest.json");
  EXPECT_EQ(requests[3].target, "/cdn/tervia-translator");
}

TEST_F(UpdaterTest, CheckFailuresGiveTheFixedTextAndTheCause) {
  struct Case {
    const char* name;
    std::vector<ScriptedResponse> replies;
    std::string cause;
  };
  // The expected text is cut at 500 characters. "the release version " takes 20 of them, which
  // leaves 480 nines before the ellipsis.
  const std::string long_version(2000, '9');
  const std::vector<Case> cases = {
      {"server error", {ScriptedResponse::json(500, "{}")}, "the update server answered with status 500"},
      {"not found", {status_only(404)}, "the update server answered with status 404"},
      {"not JSON", {ScriptedResponse::text(200, "<html>")}, "the release description is not a JSON object"},
      {"no version", {ScriptedResponse::json(200, R"({"url":"x","signature":"y"})")},
       "the release description has no \"version\""},
      {"bad version", {ScriptedResponse::json(200, R"({"version":"1.5","url":"x","signature":"y"})")},
       "the release version 1.5 is not a semantic version"},
      {"no url", {ScriptedResponse::json(200, R"({"version":"1.5.0","signature":"y"})")},
       "the release description has no \"url\""},
      {"redirect to http", {status_only(301, {{"Location", "http://updates.example.com/x"}})},
       "updates are fetched over https only: http://updates.example.com/x"},
      {"redirect to a file", {status_only(302, {{"Location", "file:///etc/passwd"}})},
       "invalid update address: file:///etc/passwd"},
      {"redirect loop", std::vector<ScriptedResponse>(6, status_only(302, {{"Location", "/again"}})),
       "the update server redirected too many times"},
      // A server's long text is bounded like every text from outside.
      {"long bad version", {ScriptedResponse::json(200, R"({"version":")" + long_version + R"(","url":"x"})")},
       "the release version " + long_version.substr(0, 500 - 20) + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Updater updater(config());
    // Most cases need one reply. The redirect loop queues six that point back to the same place,
    // enough to reach the limit on redirects.
    for (const auto& reply : c.replies) server_.enqueue(reply);
    auto found = updater.check();
    ASSERT_FALSE(found);
    // The whole text is compared, so the fixed part, the separator and the cause are all pinned.
    EXPECT_EQ(found.error(), std::string(kNoValidReleaseText) + ": " + c.cause);
  }
}

TEST_F(UpdaterTest, ConfigurationProblemsAreReported) {
  auto c = config();
  // Plain http is accepted for the loopback server of these tests but not for a host elsewhere.
  c.endpoints = {"http://updates.example.com/translator/update/{{target}}/{{arch}}/{{current_version}}"};
  auto insecure = Updater(c).check();
  ASSERT_FALSE(insecure);
  EXPECT_NE(insecure.error().find("https only"), std::string::npos) << insecure.error();
  // A name that only looks like a loopback address is not one.
  c.endpoints = {"http://127.0.0.1.example.com/x"};
  EXPECT_FALSE(Updater(c).check());
  c.endpoints = {};
  EXPECT_FALSE(Updater(c).check());
  EXPECT_EQ(server_.request_count(), 0u);

  // Without a usable key nothing is downloaded.
  for (const std::string& key : {std::string(), std::string("bm90IGEga2V5")}) {
    auto k = config();
    k.pubkey = key;
    Updater updater(k);
    // The check still offers the update, because the key is not needed until the download.
    Update update = offer(updater, keys_.sign(package_));
    const std::size_t before = server_.request_count();
    auto installed = updater.download_and_install(update.id, {});
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("public key"), std::string::npos) << installed.error();
    // The key is examined before the package is requested, so the count does not move.
    EXPECT_EQ(server_.request_count(), before);
    expect_untouched();
  }
}

TEST_F(UpdaterTest, ReleaseWithoutThisPlatformIsAnError) {
  Updater updater(config());
  // The release is newer but lists just another system. The error names the platform key that was
  // looked up.
  server_.enqueue(ScriptedResponse::json(
      200, R"({"version":"1.5.0","platforms":{"darwin-x86_64":{"url":"https://example.com/a","signature":"x"}}})"));
  auto found = updater.check();
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("linux-x86_64"), std::string::npos) << found.error();
  // Not newer: no error, whatever the platforms.
  server_.enqueue(ScriptedResponse::json(200, R"({"version":"1.4.1","platforms":{}})"));
  // The version is compared before the platform is looked up, so an empty platform list does no
  // harm here.
  auto same = updater.check();
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(*same);
}

TEST_F(UpdaterTest, DownloadThenInstallAsTwoSteps) {
  Updater updater(config());
  Update update = offer(updater, keys_.sign(package_));
  // An offered update has an id but no package yet, so installing it is refused.
  auto early = updater.install(update.id);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().find("has not been downloaded"), std::string::npos) << early.error();

  server_.enqueue(package_reply(package_));
  Recorder recorder;
  ASSERT_TRUE(updater.download(update.id, recorder.listener()));
  EXPECT_EQ(recorder.progress_total(), package_.size());
  // Downloading alone leaves the program as it was; the change comes with the install.
  EXPECT_EQ(read_all(program_), original_);
  ASSERT_TRUE(updater.install(update.id));
  EXPECT_EQ(read_all(program_), package_);

  // An id that no check has handed out.
  auto unknown = updater.download_and_install(update.id + 100, {});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("unknown update"), std::string::npos);
}

TEST_F(UpdaterTest, UnwritableFolderFailsWithAText) {
  // Even root cannot create a file below a regular file.
  tervia::test::write_file(dir_.path() / "not-a-folder", "");
  auto c = config();
  c.executable = dir_.path() / "not-a-folder" / "tervia-translator";
  Updater updater(c);
  // The check does not touch the folder, so the problem first shows when the package is
  // downloaded.
  Update update = offer(updater, keys_.sign(package_));
  server_.enqueue(package_reply(package_));
  auto installed = updater.download_and_install(update.id, {});
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().find("is not writable"), std::string::npos) << installed.error();

  // Root ignores permission bits, so a read-only folder would not stop it and this half is
  // skipped.
  if (::geteuid() != 0) {
    fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
    Updater locked(config());
    Update u = offer(locked, keys_.sign(package_));
    server_.enqueue(package_reply(package_));
    auto r = locked.download_and_install(u.id, {});
    // Restored before the assertions, since a failing ASSERT leaves the test at once and the
    // temporary folder could then not be emptied.
    fs::permissions(dir_.path(), fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("is not writable"), std::string::npos) << r.error();
    expect_untouched();
  }
}

TEST_F(UpdaterTest, DownloadedPackagesWaitInOneFileBesideTheProgram) {
  auto c = config();
  // The package below has 4 MiB, more than the 1 MiB that config() allows.
  c.max_package_bytes = 16 * 1024 * 1024;
  Updater updater(c);
  std::string big;
  big.reserve(4 * 1024 * 1024);
  for (int i = 0; big.size() < 4 * 1024 * 1024; ++i) big += static_cast<char>((i * 31) % 253);
  // One package signed in both ways. Signing here, before heap_before is taken, keeps its memory
  // out of the measurement.
  const std::string signatures[] = {keys_.sign(big), keys_.sign(big, true)};
  const bool measurable = heap_is_measurable();
  const std::size_t heap_before = heap_in_use();

  std::vector<std::uint64_t> ids;
  std::string previous;
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    Update update = offer(updater, signatures[i % 2]);
    ids.push_back(update.id);
    server_.enqueue(package_reply(big, 256 * 1024));
    auto downloaded = updater.download(update.id, {});
    ASSERT_TRUE(downloaded) << downloaded.error();
    // One private file with an unguessable name; the one before it is gone.
    auto names = other_files(dir_.path(), program_);
    ASSERT_EQ(names.size(), 1u);
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(names[0].rfind(".tervia-translator.update-", 0), 0u) << names[0];
    EXPECT_GE(names[0].size(), std::string(".tervia-translator.update-").size() + 32) << names[0];
    EXPECT_NE(names[0], previous);
    previous = names[0];
    // Until it is installed, the waiting file is open to its owner alone and is not executable.
    EXPECT_EQ(stat_of(dir_.path() / names[0]).st_mode & 0777, 0600u);
    EXPECT_EQ(read_all(dir_.path() / names[0]), big);
    EXPECT_EQ(read_all(program_), original_);
  }
  // Eight checked and downloaded packages of 4 MiB held nothing of their size in memory.
  if (measurable) {
    const std::size_t heap_after = heap_in_use();
    // The bound is the size of one package. Keeping the eight downloads in memory would add 32
    // MiB, and keeping even one of them would already reach it.
    EXPECT_LT(heap_after, heap_before + big.size()) << heap_after - heap_before << " bytes more in use";
  }

  // Only the latest download is kept.
  auto early = updater.install(ids.front());
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().find("has not been downloaded"), std::string::npos) << early.error();
  EXPECT_EQ(read_all(program_), original_);

  // Installing renames that very file over the program.
  const auto staged = stat_of(dir_.path() / previous);
  auto installed = updater.install(ids.back());
  ASSERT_TRUE(installed) << installed.error();
  const auto program = stat_of(program_);
  // An equal inode number shows a rename and not a copy, so nobody can find a half-written program
  // under its name.
  EXPECT_EQ(program.st_ino, staged.st_ino);
  EXPECT_EQ(program.st_mode & 0777, 0755u);
  EXPECT_EQ(read_all(program_), big);
  EXPECT_EQ(other_files(dir_.path(), program_), std::vector<std::string>{});
  // The install used up the waiting file, so the same id needs a new download first.
  auto again = updater.install(ids.back());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("has not been downloaded"), std::string::npos) << again.error();
}

TEST_F(UpdaterTest, FailedDownloadsLeaveNoFileAndKeepTheEarlierPackage) {
  Updater updater(config());
  Update first = offer(updater, keys_.sign(package_));
  server_.enqueue(package_reply(package_));
  ASSERT_TRUE(updater.download(first.id, {}));
  // Holds the staged file's name. Comparing against it later shows both that a failed download
  // left nothing and that this package is still there.
  const auto kept = other_files(dir_.path(), program_);
  ASSERT_EQ(kept.size(), 1u);

  std::string tampered = package_;
  tampered[99999] ^= 0x40;
  ScriptedResponse cut = package_reply(package_);
  // Keeps 6 of the 13 chunks, 98304 bytes, while the full 200000 are announced.
  cut.chunks.resize(cut.chunks.size() / 2);
  cut.declared_length = package_.size();
  cut.close_mid_stream = true;
  struct Case {
    const char* name;
    ScriptedResponse reply;
    const char* error_part;
  };
  for (const Case& c : {Case{"tampered", package_reply(tampered), "does not match"},
                        Case{"cut off", cut, "bytes remaining"}, Case{"server error", status_only(500), "status 500"}}) {
    SCOPED_TRACE(c.name);
    Update update = offer(updater, keys_.sign(package_));
    server_.enqueue(c.reply);
    auto downloaded = updater.download(update.id, {});
    ASSERT_FALSE(downloaded);
    EXPECT_NE(downloaded.error().find(c.error_part), std::string::npos) << downloaded.error();
    EXPECT_EQ(other_files(dir_.path(), program_), kept);
    // A package is waiting, but it belongs to another id. An install must not fall back on it.
    auto installed = updater.install(update.id);
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().find("has not been downloaded"), std::string::npos) << installed.error();
  }
  // The three failures in between did not cost the first update its package.
  ASSERT_TRUE(updater.install(first.id));
  EXPECT_EQ(read_all(program_), package_);
  EXPECT_EQ(other_files(dir_.path(), program_), std::vector<std::string>{});
}

TEST_F(UpdaterTest, APackageChangedWhileItWaitsIsNotInstalled) {
  // A legacy signature covers the package itself, the other kind a hash of it. Both have to be
  // checked again at install time.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    Updater updater(config());
    Update update = offer(updater, keys_.sign(package_, legacy));
    server_.enqueue(package_reply(package_));
    ASSERT_TRUE(updater.download(update.id, {}));
    auto names = other_files(dir_.path(), program_);
    ASSERT_EQ(names.size(), 1u);
    {
      // Opening for both input and output keeps the content, where output alone would truncate the
      // file.
      std::fstream file(dir_.path() / names[0], std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(4321);
      const char was = static_cast<char>(file.get());
      // Goes back over the byte just read; a stream also needs a seek between reading and writing.
      // The flipped bit makes the byte differ whatever it was, and the size stays the same.
      file.seekp(4321);
      file.put(static_cast<char>(was ^ 0x01));
    }
    auto installed = updater.install(update.id);
    ASSERT_FALSE(installed);
    // The package passed its check at download, so this error comes from a second one made at
    // install. The altered file is removed as well.
    EXPECT_NE(installed.error().find("does not verify"), std::string::npos) << installed.error();
    expect_untouched();
  }
}

TEST_F(UpdaterTest, InstallChecksTheStagedFile) {
  const std::string bytes = "new program";
  {
    auto staged = StagedPackage::create(program_);
    ASSERT_TRUE(staged) << staged.error();
    ASSERT_TRUE((*staged)->append(bytes));
    // The callback is the last word on the staged file. When it refuses, the file is removed at
    // once: the folder is already clean while `staged` is still alive.
    auto refused = (*staged)->install([](int) -> Expected<void, std::string> { return unexpected(std::string("no")); });
    ASSERT_FALSE(refused);
    expect_untouched();
  }
  {
    // Dropped without installing: nothing is left.
    auto staged = StagedPackage::create(program_);
    ASSERT_TRUE(staged);
    ASSERT_TRUE((*staged)->append(bytes));
  }
  expect_untouched();
  auto staged = StagedPackage::create(program_);
  ASSERT_TRUE(staged);
  ASSERT_TRUE((*staged)->append("new "));
  ASSERT_TRUE((*staged)->append("program"));
  // The appends add up in order: 4 bytes and 7 bytes make the 11 of "new program".
  EXPECT_EQ((*staged)->size(), bytes.size());
  std::string seen;
  // The callback gets a descriptor of the finished file, so it judges the very bytes that are
  // about to be installed.
  auto ok = (*staged)->install([&](int fd) -> Expected<void, std::string> {
    seen.resize(64);
    // pread reads from offset 0 whatever the current position is. An error gives -1, which max
    // turns into an empty text, and a buffer of 64 would also show bytes beyond the expected 11.
    seen.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(fd, seen.data(), seen.size(), 0))));
    return {};
  });
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(seen, bytes);
  EXPECT_EQ(read_all(program_), bytes);

  // A link to the program: the program is replaced and the link stays a link.
  const fs::path link = dir_.path() / "link";
  fs::create_symlink(program_, link);
  auto through_link = StagedPackage::create(link);
  ASSERT_TRUE(through_link);
  // The staged file goes into the real folder of the program, with links resolved, so that the
  // final rename stays within one folder.
  EXPECT_EQ((*through_link)->path().parent_path(), fs::canonical(dir_.path()));
  ASSERT_TRUE((*through_link)->append("third"));
  // An empty callback means no check is made before the install.
  ASSERT_TRUE((*through_link)->install({}));
  // Renaming over the link's own path would have turned it into a regular file and left the
  // program unchanged.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_all(program_), "third");
}

}  // namespace
