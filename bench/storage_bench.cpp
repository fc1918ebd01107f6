// Storage timings: database start-up (first, later, and the first after an upgrade that builds the history
// page index and sums the history totals), and the history page (first and deep), stats and insert at 10k,
// 100k and 1M rows. Goals at 1M rows: a first page within 2 ms and an insert (begin, insert, commit, synced)
// within 1 ms of wall time. A clear of large rows with a writer beside it reports the writer's longest wait
// and the largest write-ahead log, against one DELETE in one transaction. Start-up log lines go to /dev/null
// while timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <memory>
#include <string>

#include "repositories/history.hpp"
#include "services/storage/database_init.hpp"
#include "quiet_stdout.hpp"

using namespace tervia;

namespace {

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tervia-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

std::shared_ptr<DbPool> init_at(const std::filesystem::path& dir) {
  auto pool = initialize_db([&]() -> Expected<std::filesystem::path, std::string> { return dir; });
  if (!pool) std::abort();
  return *pool;
}

void BM_FirstStart(benchmark::State& state) {
  const auto root = make_temp_dir();
  int n = 0;
  {
    QuietStdout quiet;
    for (auto _ : state) {
      auto pool = init_at(root / std::to_string(n++));
      benchmark::DoNotOptimize(pool);
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_FirstStart)->Unit(benchmark::kMillisecond);

void BM_LaterStart(benchmark::State& state) {
  const auto root = make_temp_dir();
  {
    QuietStdout quiet;
    init_at(root);
    for (auto _ : state) {
      auto pool = init_at(root);
      benchmark::DoNotOptimize(pool);
    }
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_LaterStart)->Unit(benchmark::kMillisecond);

// One initialised database per history size, filled once and kept for the whole run.
struct History {
  std::filesystem::path dir;
  std::shared_ptr<DbPool> pool;
};
const History& history_at(std::int64_t rows);
DbPool& history_of(std::int64_t rows) { return *history_at(rows).pool; }

const History& history_at(std::int64_t rows) {
  struct Cache : std::map<std::int64_t, History> {
    ~Cache() {
      for (auto& [rows, entry] : *this) {
        entry.pool.reset();
        std::filesystem::remove_all(entry.dir);
      }
    }
  };
  static Cache cache;
  auto it = cache.find(rows);
  if (it != cache.end()) return it->second;
  const auto dir = make_temp_dir();
  std::shared_ptr<DbPool> pool;
  {
    QuietStdout quiet;
    pool = init_at(dir);
  }
  auto tx = pool->begin();
  if (!tx) std::abort();
  const std::string source = "The quick brown fox jumps over the lazy dog. 敏捷的棕色狐狸跳过了懒狗。";
  const std::string translated = "敏捷的棕色狐狸跳过了懒狗。The quick brown fox jumps over the lazy dog.";
  for (std::int64_t i = 0; i < rows; ++i) {
    // Spread over about a year, several rows per second.
    auto r = tx->conn().execute(
        "INSERT INTO translation_history (source_text, translated_text, source_lang, target_lang, provider, model, "
        "created_at) VALUES (?, ?, 'eng', 'zh-CN', 'openai', 'gpt-4.1-mini', datetime(1700000000 + ? / 3, 'unixepoch'))",
        {source, translated, i * 31});
    if (!r) std::abort();
  }
  if (!tx->commit()) std::abort();
  return cache.emplace(rows, History{dir, pool}).first->second;
}

void BM_HistoryPage(benchmark::State& state) {
  DbPool& pool = history_of(state.range(0));
  for (auto _ : state) {
    auto page = repo::history::page(pool, 50, 0);
    if (!page || page->size() != 50) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPage)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// A page further back: the index is walked past the skipped rows.
void BM_HistoryPageDeep(benchmark::State& state) {
  DbPool& pool = history_of(state.range(0));
  for (auto _ : state) {
    auto page = repo::history::page(pool, 50, state.range(1));
    if (!page || page->size() != 50) state.SkipWithError("page failed");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_HistoryPageDeep)->Args({1'000'000, 1'000})->Args({1'000'000, 100'000})->Unit(benchmark::kMillisecond);

// The first start of this program on a history written without the page index: it is built once.
void BM_StartAfterUpgrade(benchmark::State& state) {
  const History& h = history_at(state.range(0));
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    if (!h.pool->execute("DROP INDEX IF EXISTS idx_translation_history_page") ||
        !h.pool->execute("DROP TABLE IF EXISTS translation_history_totals"))
      std::abort();
    state.ResumeTiming();
    auto pool = init_at(h.dir);
    benchmark::DoNotOptimize(pool);
  }
}
BENCHMARK(BM_StartAfterUpgrade)->Arg(1'000'000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_HistoryStats(benchmark::State& state) {
  DbPool& pool = history_of(state.range(0));
  for (auto _ : state) {
    auto stats = repo::history::stats(pool);
    if (!stats) state.SkipWithError("stats failed");
    benchmark::DoNotOptimize(stats);
  }
}
BENCHMARK(BM_HistoryStats)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// One history row the way the translation service writes it: begin, insert, commit.
void BM_HistoryInsert(benchmark::State& state) {
  DbPool& pool = history_of(state.range(0));
  for (auto _ : state) {
    auto tx = pool.begin();
    if (!tx || !repo::history::insert(tx->conn(), "hello", "你好", "eng", "zh-CN", "openai", "gpt-4.1-mini") ||
        !tx->commit())
      state.SkipWithError("insert failed");
  }
}
BENCHMARK(BM_HistoryInsert)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Clears `rows` rows of `kib` KiB each while a writer records one history row after another, the way a
// translation does. Arg 2: 1 = the batched clear, 0 = one DELETE in one transaction (the earlier clear).
void BM_HistoryClearLarge(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  const std::string text(static_cast<std::size_t>(state.range(1)) * 1024, 'x');
  const bool batched = state.range(2) != 0;
  double longest_wait_ms = 0;
  double largest_log_mb = 0;
  double writer_failures = 0;
  double writer_rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = make_temp_dir();
    std::shared_ptr<DbPool> pool;
    {
      QuietStdout quiet;
      pool = init_at(dir);
    }
    {
      auto tx = pool->begin();
      if (!tx) std::abort();
      for (std::int64_t i = 0; i < rows; ++i)
        if (!repo::history::insert(tx->conn(), text, text, "en", "zh-CN", "openai", "gpt")) std::abort();
      if (!tx->commit() || !pool->execute("PRAGMA wal_checkpoint(TRUNCATE)")) std::abort();
    }
    const auto wal = dir / "tervia_translator.db-wal";
    std::atomic<bool> done = false;
    std::thread writer([&] {
      while (!done.load()) {
        const auto start = std::chrono::steady_clock::now();
        auto tx = pool->begin();
        const bool ok = tx && repo::history::insert(tx->conn(), "hello", "你好", "en", "zh-CN", "openai", "gpt") &&
                        tx->commit();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        longest_wait_ms = std::max(longest_wait_ms, ms);
        (ok ? writer_rows : writer_failures) += 1;
        std::error_code ec;
        const auto size = std::filesystem::file_size(wal, ec);
        if (!ec) largest_log_mb = std::max(largest_log_mb, static_cast<double>(size) / (1024 * 1024));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    state.ResumeTiming();
    const bool cleared = batched ? bool(repo::history::clear_all(*pool))
                                 : bool(pool->execute("DELETE FROM translation_history WHERE id <= " +
                                                      std::to_string(rows)));
    state.PauseTiming();
    done = true;
    writer.join();
    if (!cleared) state.SkipWithError("clear failed");
    pool.reset();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["writer_longest_ms"] = longest_wait_ms;
  state.counters["writer_rows"] = writer_rows;
  state.counters["writer_failures"] = writer_failures;
  state.counters["largest_wal_MiB"] = largest_log_mb;
}
BENCHMARK(BM_HistoryClearLarge)
    ->Args({2'000, 100, 1})
    ->Args({2'000, 100, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
