/*
 * Checks the small state holders that start-up fills and other threads read: the bounded error
 * text, the start-up status, the pin flag and the slot for the application state. Failure detail
 * is flattened to one line and cut before it becomes status JSON. The status and the slot accept
 * their first value and refuse later ones, and a poisoned lock yields a fixed fallback value
 * instead of throwing.
 */
#include "services/application.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace tervia;

TEST(BoundedStartupDetail, LineBreaksAndBound) {
  // Each break character becomes its own space, so CR LF gives two.
  EXPECT_EQ(bounded_startup_detail("a\r\nb"), "a  b");
  EXPECT_EQ(bounded_startup_detail("a\rb\nc"), "a b c");
  EXPECT_EQ(bounded_startup_detail(std::string(500, 'x')), std::string(500, 'x'));
  EXPECT_EQ(bounded_startup_detail(std::string(501, 'x')), std::string(500, 'x') + "\u2026");
  // 500 of these characters take 1500 bytes in UTF-8 yet pass uncut, so the bound counts
  // characters, not bytes.
  std::string cjk;
  for (int i = 0; i < 500; ++i) cjk += "库";
  EXPECT_EQ(bounded_startup_detail(cjk), cjk);
}

TEST(StartupErrorInfo, DisplayAndJson) {
  const auto info = StartupErrorInfo::new_(ErrorCode::DatabaseInitFailed, "数据库初始化失败。", "disk\nfull");
  EXPECT_EQ(info.detail, "disk full");
  EXPECT_EQ(info.display(), "DATABASE_INIT_FAILED: disk full");
  EXPECT_EQ(dump_json(StartupStatus::failed(info).to_json()),
            R"({"status":"failed","error":{"code":"DATABASE_INIT_FAILED","message":"数据库初始化失败。","detail":"disk full"}})");
}

TEST(StartupState, SettlesOnceAndNeverMovesBack) {
  StartupState s;
  EXPECT_EQ(dump_json(s.status().to_json()), R"({"status":"initializing"})");
  s.set_ready();
  // The state has already settled as ready, so this late failure is dropped.
  s.set_failed(StartupErrorInfo::new_(ErrorCode::StartupTaskFailed, "m", "d"));
  EXPECT_EQ(dump_json(s.status().to_json()), R"({"status":"ready"})");

  StartupState f;
  f.set_failed(StartupErrorInfo::new_(ErrorCode::SettingsLoadFailed, "m", "d"));
  f.set_ready();
  EXPECT_EQ(f.status().kind, StartupStatus::Kind::Failed);
  EXPECT_EQ(f.status().error->code, "SETTINGS_LOAD_FAILED");
}

TEST(StartupState, PoisonedLockReportsUnavailable) {
  StartupState s;
  s.poison_for_test();
  s.set_ready();  // skipped
  // The second pass shows that reading the status does not clear the poison.
  for (int i = 0; i < 2; ++i) {
    const auto st = s.status();
    ASSERT_EQ(st.kind, StartupStatus::Kind::Failed);
    EXPECT_EQ(*st.error, (StartupErrorInfo{"STARTUP_STATE_UNAVAILABLE", "无法读取应用初始化状态。", "初始化状态锁不可用"}));
  }
}

TEST(WindowState, DefaultsFalseAndPoisonReadsFalse) {
  WindowState w;
  EXPECT_FALSE(w.is_pinned());
  w.set_pinned(true);
  EXPECT_TRUE(w.is_pinned());
  w.poison_for_test();
  EXPECT_FALSE(w.is_pinned());
  w.set_pinned(true);
  EXPECT_FALSE(w.is_pinned());
}

TEST(AppStateSlot, InstalledOnceAndVisibleAcrossThreads) {
  AppStateSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  auto first = std::make_shared<const AppState>();
  EXPECT_TRUE(slot.install(first));
  EXPECT_FALSE(slot.install(std::make_shared<const AppState>()));
  std::shared_ptr<const AppState> seen;
  // The join comes before the comparison, so the write to seen is complete when it is read.
  std::thread([&] { seen = slot.get(); }).join();
  EXPECT_EQ(seen, first);
}
