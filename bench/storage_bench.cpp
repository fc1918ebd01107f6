// Storage timings: database start-up (first, later, and the first after an upgrade that builds the history
// page index), and the history page (first and deep), stats and insert at 10k, 100k and 1M rows. Goals at
// 1M rows: a first page within 2 ms and an insert (begin, insert, commit, synced) within 1 ms of wall time.
// Start-up log lines go to /dev/null while timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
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
    if (!h.pool->execute("DROP INDEX IF EXISTS idx_translation_history_page")) std::abort();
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

}  // namespace
