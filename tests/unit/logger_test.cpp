/*
 * Checks a logger that prints an entry to standard output and also keeps it in a bounded list in
 * memory. Three tests build their own Logger, while the last one uses the process-wide instance
 * from LOGGER(), whose entries outlive a test and so are cleared first. Standard output is
 * captured around the log calls, either to compare the printed line or to keep it out of the test
 * report.
 */
#include "services/logger.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

using namespace tervia;

TEST(Logger, KeepsTheLast500Entries) {
  testing::internal::CaptureStdout();
  Logger logger;
  for (int i = 1; i <= 501; ++i) logger.log("INFO", "line " + std::to_string(i));
  testing::internal::GetCapturedStdout();
  const auto logs = logger.get_logs();
  ASSERT_EQ(logs.size(), 500u);
  EXPECT_EQ(logs.front().message, "line 2");
  EXPECT_EQ(logs.back().message, "line 501");
  logger.clear();
  EXPECT_TRUE(logger.get_logs().empty());
  testing::internal::CaptureStdout();
  logger.log("DEBUG", "again");
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(logger.get_logs().size(), 1u);
}

TEST(Logger, PrintsTheExactLineFormat) {
  testing::internal::CaptureStdout();
  Logger logger;
  logger.log("ERROR", "数据库 key=value");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[ERROR\] 数据库 key=value\n)")))
      << out;
  const auto entry = logger.get_logs().at(0);
  // Position 1 skips the opening bracket. Print and entry must share one timestamp, not two
  // readings of the clock.
  EXPECT_EQ(out.substr(1, entry.timestamp.size()), entry.timestamp);
  EXPECT_EQ(dump_json(entry.to_json()),
            R"({"timestamp":")" + entry.timestamp + R"(","level":"ERROR","message":"数据库 key=value"})");
}

TEST(Logger, PoisonedBufferStillPrintsAndReadsEmpty) {
  Logger logger;
  testing::internal::CaptureStdout();
  logger.log("INFO", "kept");
  logger.poison_for_test();
  logger.log("INFO", "printed only");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("printed only"), std::string::npos);
  EXPECT_TRUE(logger.get_logs().empty());
  logger.clear();  // does nothing, does not throw
}

TEST(Logger, ProcessWideInstanceIsSharedByEveryThread) {
  LOGGER().clear();
  const Logger* seen_there = nullptr;
  testing::internal::CaptureStdout();
  // join() ends the thread before seen_there is read, so the plain pointer needs no lock.
  std::thread([&] {
    seen_there = &LOGGER();
    LOGGER().log("INFO", "from another thread");
  }).join();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(seen_there, &LOGGER());
  const auto logs = LOGGER().get_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].message, "from another thread");
}
