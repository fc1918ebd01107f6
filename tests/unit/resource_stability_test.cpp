// Resource stability of the translation road: 1,000 start/cancel cycles and 1,000 completed translations
// through the program's dispatcher, translation service and real database, against the fake provider
// program on 127.0.0.1 (run as a child process, so its own threads and sockets are not counted). Threads,
// open file descriptors and resident memory return to their level after a warm-up; counts with a
// tolerance, no timings. The figures are printed for the record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sqlite3.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include "commands/translation.hpp"
#include "lib.hpp"
#include "repositories/history.hpp"
#include "repositories/settings.hpp"
#include "services/secrets/secret_store.hpp"
#include "services/translation/translation_service.hpp"
#include "support/bounded_wait.hpp"
#include "support/db_fixture.hpp"
#include "support/fake_provider_server.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

using namespace tervia;
using namespace tervia::testing;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

namespace {

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

struct Usage {
  std::size_t threads = 0;
  std::size_t fds = 0;
  std::size_t rss_kib = 0;
  std::size_t sqlite_kib = 0;
  std::size_t heap_kib = 0;    // allocated heap blocks in use, all arenas (SQLite's included)  // SQLite's own heap (page caches, statements), part of the resident memory
};

Usage measure() {
  ::malloc_trim(0);  // freed heap back to the system, so resident memory shows what is still held
  Usage u;
  u.threads = entries("/proc/self/task");
  u.fds = entries("/proc/self/fd") - 1;  // less the listing's own descriptor
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  u.heap_kib = ::mallinfo2().uordblks / 1024;
  u.sqlite_kib = static_cast<std::size_t>(sqlite3_memory_used() / 1024);
  u.rss_kib = static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
  return u;
}

std::string describe(const char* what, const Usage& u) {
  return std::string(what) + ": threads " + std::to_string(u.threads) + ", fds " + std::to_string(u.fds) +
         ", rss " + std::to_string(u.rss_kib) + " KiB, heap in use " +
         std::to_string(u.heap_kib) + " KiB (SQLite " + std::to_string(u.sqlite_kib) + " KiB)";
}

// The fake provider program beside this test's binary, streaming one piece every `delay_ms`.
class ProviderProcess {
 public:
  ProviderProcess(const fs::path& dir, int delay_ms) : out_(dir / ("provider-" + std::to_string(delay_ms) + ".out")) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "tervia-fake-provider";
    if (!fs::exists(program)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string delay = std::to_string(delay_ms);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--delay-ms"),
                               const_cast<char*>(delay.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // It prints "PORT <n>" once it listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(out_);
      std::string word;
      while (in >> word)
        if (word == "PORT" && in >> port_) break;
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ProviderProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  int port_ = 0;
};

std::string request_for(const std::string& text) {
  return dump_json(json{{"request", json{{"text", text},
                                         {"language", json{{"mode", "auto"},
                                                           {"primary_target", "zh-CN"},
                                                           {"secondary_target", "en"}}}}}});
}

// Keyless profiles (the fake provider wants none). Records nothing, unlike the test store that lists its
// calls, so that the figures show the program's memory alone.
class NoKeys final : public SecretStore {
 public:
  SecretResult get(std::string_view) override { return std::optional<std::string>(); }
  SecretStatus set(std::string_view, std::string_view) override { return {}; }
  SecretStatus remove(std::string_view) override { return {}; }
};

struct ResourceStability : ::testing::Test {
  test::TempDir dir;
  std::shared_ptr<DbPool> pool;
  std::shared_ptr<NoKeys> secrets = std::make_shared<NoKeys>();
  std::shared_ptr<TranslationService> service;
  std::shared_ptr<ManagedState> managed = std::make_shared<ManagedState>();
  FakeShell shell;
  std::int64_t ended_first = 0;  // start/cancel cycles whose translation completed before the cancel came
  // The program's pool sizes; extra threads leave soon after their work, so the test need not wait long.
  WorkerPool workers{WorkerPool::kDefaultBaseThreads, WorkerPool::kDefaultMaxThreads, std::chrono::milliseconds(200)};

  void SetUp() override {
    clear_proxy_environment();
    pool = test::init_db(dir.path());
    service = std::make_shared<TranslationService>(pool, secrets);
    AppOptions options;
    options.managed = managed;
    options.pool = &workers;
    auto hooks = make_hooks(std::move(options));  // the program's full command table
    hooks.setup = nullptr;
    shell.run(std::move(hooks));
    auto state = std::make_shared<AppState>();
    state->translation_service = service;
    state->db_pool = pool;
    managed->app_state.install(state);
  }
  void TearDown() override { EXPECT_TRUE(test::returns_within([&] { service->tasks().wait_idle(); })); }

  void use_provider(const std::string& id, const ProviderProcess& provider) {
    ASSERT_GT(provider.port(), 0) << "the fake provider program did not start";
    ASSERT_TRUE(repo::settings::save_provider(*pool, {id, 1, "fake-model-a", provider.url()}));
  }

  std::int64_t history_count() {
    auto s = repo::history::stats(*pool);
    EXPECT_TRUE(s);
    return s ? s->count : -1;
  }

  // One translation to its end; false unless it completed.
  bool complete_one(const std::string& text) {
    auto answer = shell.call("start_translation", request_for(text));
    if (!answer.ok) return false;
    EXPECT_TRUE(test::returns_within([&] { service->tasks().wait_idle(); }));
    bool completed = false;
    for (const auto& e : shell.events_named(std::string(kTranslationEvent)))
      completed |= e.payload["type"] == "completed";
    shell.clear_records();
    return completed;
  }

  // Started and cancelled at once, or once its first piece arrived; true when the cancel found it running.
  // On a busy machine the stream (about half a second) can end before the cancel is sent: the cancel then
  // finds nothing, and a translation that completed keeps its row. Those are counted in `ended_first`.
  bool start_and_cancel(const std::string& text, bool after_first_piece) {
    auto answer = shell.call("start_translation", request_for(text));
    EXPECT_TRUE(answer.ok) << dump_json(answer.value);
    if (after_first_piece) shell.wait_for_event(std::string(kTranslationEvent), 2);
    auto cancelled = shell.call("cancel_translation", "{}");
    EXPECT_TRUE(cancelled.ok);
    const bool found = cancelled.ok && cancelled.value == ojson(true);
    if (!found && answer.ok) {
      // Its events have all been emitted once the tasks are idle.
      EXPECT_TRUE(test::returns_within([&] { service->tasks().wait_idle(); }));
      for (const auto& e : shell.events_named(std::string(kTranslationEvent)))
        if (e.payload["type"] == "completed" && e.payload["data"]["request_id"] == answer.value["request_id"])
          ++ended_first;
    }
    shell.clear_records();
    return found;
  }

  // Brings the worker pool to its base threads (it starts them as work comes), so that they count in the
  // starting level; returns the process's threads then.
  std::size_t fill_pool() {
    // Shared with the tasks, which may still be leaving `wait` when this returns.
    auto all_running = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(WorkerPool::kDefaultBaseThreads));
    auto release = std::make_shared<std::latch>(1);
    for (std::size_t i = 0; i < WorkerPool::kDefaultBaseThreads; ++i)
      EXPECT_TRUE(workers.submit([all_running, release] {
        all_running->count_down();
        release->wait();
      }));
    all_running->wait();
    const std::size_t threads = entries("/proc/self/task");
    release->count_down();
    return threads;
  }

  // Waits until every task has ended, the pool's extra threads have left and the process has no more than
  // `threads` threads (a task's thread leaves a moment after its task has ended), then measures.
  Usage settled(std::size_t threads) {
    EXPECT_TRUE(test::returns_within([&] { service->tasks().wait_idle(); }));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((workers.thread_count() > WorkerPool::kDefaultBaseThreads || entries("/proc/self/task") > threads) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return measure();
  }
};

}  // namespace

TEST_F(ResourceStability, ThreadsDescriptorsAndMemoryReturnToTheirLevel) {
  // A slow stream for the cancels (one piece every 40 ms), a quick one for the completed translations.
  ProviderProcess slow(dir.path(), 40);
  ProviderProcess quick(dir.path(), 0);
  const std::string text = "resource check of the translation road with a handful of words";

  // Warm-up: connections, caches, the pool's threads and the log's buffer reach their working size.
  const std::size_t base_threads = fill_pool();
  use_provider("slow-llm", slow);
  for (int i = 0; i < 50; ++i) start_and_cancel(text, i % 2 == 1);
  use_provider("quick-llm", quick);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(complete_one(text)) << "warm-up translation " << i;
  const Usage start = settled(base_threads);
  const std::int64_t rows_before = history_count();

  use_provider("slow-llm", slow);
  ended_first = 0;
  int found_running = 0;
  for (int i = 0; i < 1000; ++i) found_running += start_and_cancel(text, i % 2 == 1) ? 1 : 0;
  const Usage after_cancels = settled(start.threads);
  // A cancelled translation writes nothing; one that completed before its cancel came keeps its row.
  const std::int64_t rows_after_cancels = history_count();
  EXPECT_EQ(rows_after_cancels, rows_before + ended_first);
  EXPECT_GE(found_running, 900);

  use_provider("quick-llm", quick);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(complete_one(text)) << "translation " << i;
  const Usage after_completions = settled(start.threads);
  EXPECT_EQ(history_count(), rows_after_cancels + 1000);

  std::printf("[ figures  ] cancels that found their translation: %d of 1000 (%lld completed first)\n",
              found_running, static_cast<long long>(ended_first));
  std::printf("[ figures  ] %s\n[ figures  ] %s\n[ figures  ] %s\n", describe("after warm-up", start).c_str(),
              describe("after 1000 start/cancel", after_cancels).c_str(),
              describe("after 1000 completed", after_completions).c_str());
  RecordProperty("start", describe("start", start));
  RecordProperty("after_cancels", describe("after cancels", after_cancels));
  RecordProperty("after_completions", describe("after completions", after_completions));

  for (const Usage* u : {&after_cancels, &after_completions}) {
    EXPECT_LE(u->threads, start.threads);
    // One more pooled database connection (file, log, shared index) would be a level, not a leak.
    EXPECT_LE(u->fds, start.fds + 3);
    // Live heap outside SQLite returns to its level; SQLite's page caches grow with the history up to
    // their fixed bound, and resident memory stays within a few MiB of where it was. A sanitizer's own
    // allocator (no malloc statistics, freed memory held in quarantine) makes both figures meaningless.
    if (kSanitized) continue;
    EXPECT_LE(u->heap_kib - u->sqlite_kib, start.heap_kib - start.sqlite_kib + 256);
    EXPECT_LE(u->rss_kib, start.rss_kib + 4 * 1024);
  }
}
