// Cost of one log line: formatting, the stdout write and the bounded buffer append.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "services/logger.hpp"

namespace {

void BM_LoggerAppend(benchmark::State& state) {
  // Send the lines to /dev/null so the benchmark measures the logger, not the terminal.
  const int saved = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  tervia::Logger logger;
  for (auto _ : state) logger.log("INFO", "翻译会话开始 request_id=abc input_chars=42 provider=openai");
  dup2(saved, STDOUT_FILENO);
  close(null_fd);
  close(saved);
}
BENCHMARK(BM_LoggerAppend);

void BM_LoggerGetLogsFull(benchmark::State& state) {
  const int saved = dup(STDOUT_FILENO);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  tervia::Logger logger;
  for (int i = 0; i < 500; ++i) logger.log("DEBUG", "line");
  dup2(saved, STDOUT_FILENO);
  close(null_fd);
  close(saved);
  for (auto _ : state) benchmark::DoNotOptimize(logger.get_logs());
}
BENCHMARK(BM_LoggerGetLogsFull);

}  // namespace
