/*
 * Exercises the life of a session, from its random request id to its closing log line. The manager
 * holds at most one current session: beginning hands out a handle with an id and a cancel state,
 * and a later begin replaces that session and fires its token. Cancelling fires the token and
 * empties the slot, whereas finishing empties it without firing. An id that has left the slot
 * matches nothing afterwards, so late calls from old work do no harm.
 */
#include "services/translation/sessions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

#include "services/logger.hpp"
#include "services/translation/session_log.hpp"
#include "support/bounded_wait.hpp"
#include "utils/uuid.hpp"

using namespace tervia;

TEST(Uuid, IsLowerCaseVersion4WithRfcVariant) {
  // The fixed 4 is the version digit, and [89ab] is the variant, whose top two bits are 10. A
  // thousand ids must also all differ.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = new_uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(SessionManager, BeginReplacesAndFiresThePreviousToken) {
  SessionManager m;
  EXPECT_FALSE(m.has_current());
  const auto a = m.begin();
  EXPECT_EQ(a.request_id.size(), 36u);
  EXPECT_TRUE(m.is_current(a.request_id));
  EXPECT_FALSE(a.is_cancelled());
  const auto b = m.begin();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_FALSE(m.is_current(a.request_id));
  EXPECT_TRUE(m.is_current(b.request_id));
  EXPECT_NE(a.request_id, b.request_id);
  // A replaced session never comes back.
  EXPECT_EQ(m.cancel(a.request_id), std::nullopt);
  // A late finish from the replaced session must not empty the slot that b now holds; the two
  // checks below confirm that b is still current and unfired.
  EXPECT_FALSE(m.finish(a.request_id));
  EXPECT_TRUE(m.is_current(b.request_id));
  EXPECT_FALSE(b.is_cancelled());
}

TEST(SessionManager, CancelWithAndWithoutId) {
  SessionManager m;
  EXPECT_EQ(m.cancel(std::nullopt), std::nullopt);
  const auto a = m.begin();
  // Without an id, cancel takes whatever is current and returns its id, which tells the caller
  // which session was stopped. With an empty slot it returns nullopt.
  EXPECT_EQ(m.cancel(std::nullopt), a.request_id);
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(m.has_current());
  EXPECT_EQ(m.cancel(std::nullopt), std::nullopt);

  const auto b = m.begin();
  // An id that is not the current one cancels nothing and leaves the running session in place.
  EXPECT_EQ(m.cancel(std::string_view("other")), std::nullopt);
  EXPECT_TRUE(m.is_current(b.request_id));
  EXPECT_EQ(m.cancel(b.request_id), b.request_id);
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_EQ(m.cancel(b.request_id), std::nullopt);
}

TEST(SessionManager, FinishEmptiesWithoutFiring) {
  SessionManager m;
  const auto a = m.begin();
  EXPECT_TRUE(m.finish(a.request_id));
  EXPECT_FALSE(a.is_cancelled());
  EXPECT_FALSE(m.has_current());
  // Only the first finish reports true. The cancel after it finds nothing either, so a completed
  // session can no longer be marked as cancelled.
  EXPECT_FALSE(m.finish(a.request_id));
  EXPECT_EQ(m.cancel(a.request_id), std::nullopt);
  EXPECT_FALSE(a.is_cancelled());
}

TEST(SessionManager, IdsCompareExactly) {
  SessionManager m;
  const auto a = m.begin();
  std::string upper = a.request_id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Four near misses: other case, a trailing space, a leading space, and 35 of the 36 characters.
  // None may match, finish or cancel the session.
  for (const std::string& other : {upper, a.request_id + " ", " " + a.request_id, a.request_id.substr(0, 35)}) {
    EXPECT_FALSE(m.is_current(other)) << other;
    EXPECT_FALSE(m.finish(other)) << other;
    EXPECT_EQ(m.cancel(std::string_view(other)), std::nullopt) << other;
  }
  EXPECT_TRUE(m.is_current(a.request_id));
}

TEST(SessionManager, CopiesShareTheCell) {
  SessionManager m;
  // Copied before any session begins, so the checks below pass only if both objects look at the
  // same slot and not at a snapshot.
  SessionManager copy = m;
  const auto a = m.begin();
  EXPECT_TRUE(copy.is_current(a.request_id));
  EXPECT_EQ(copy.cancel(std::nullopt), a.request_id);
  EXPECT_FALSE(m.has_current());
}

TEST(SessionManager, PoisonedLockNeverRegistersOrFires) {
  SessionManager m;
  const auto a = m.begin();
  m.poison_for_test();
  // With the lock poisoned, begin still returns a usable handle with a fresh id, but it is not
  // registered and the earlier token is not fired. Cancel and finish then report that there is
  // nothing to act on.
  const auto b = m.begin();
  EXPECT_EQ(b.request_id.size(), 36u);
  EXPECT_NE(a.request_id, b.request_id);
  EXPECT_FALSE(m.is_current(b.request_id));
  EXPECT_FALSE(m.is_current(a.request_id));
  EXPECT_FALSE(a.is_cancelled());
  EXPECT_EQ(m.cancel(std::nullopt), std::nullopt);
  EXPECT_FALSE(a.is_cancelled());
  EXPECT_FALSE(m.finish(a.request_id));
  EXPECT_FALSE(m.has_current());
}

TEST(SessionManager, ConcurrentBeginsLeaveExactlyOneLiveSession) {
  SessionManager m;
  constexpr int kThreads = 8, kEach = 200;
  // Sized before the threads start, and each thread appends only to its own inner vector, so the
  // handles need no lock.
  std::vector<std::vector<SessionHandle>> handles(kThreads);
  std::vector<test::BoundedThread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) handles[t].push_back(m.begin());
    });
  // All threads have to be joined before the handles are read below.
  for (auto& t : threads) ASSERT_TRUE(t.join_within());
  int live = 0;
  for (const auto& list : handles)
    for (const auto& h : list)
      if (!h.is_cancelled()) {
        ++live;
        EXPECT_TRUE(m.is_current(h.request_id));
      }
  // Of the 8 * 200 = 1600 sessions, 1599 must have been fired by a successor. A lost replacement
  // would leave a second live handle.
  EXPECT_EQ(live, 1);
}

// The opening and closing lines of both kinds of session, field for field (the history and diagnostics
// read them).
TEST(SessionLog, LinesOfBothKinds) {
  // The start line is compared exactly, but the end is a regular expression because elapsed_ms
  // varies from run to run. An absent code is written as "-".
  struct Case {
    SessionKind kind;
    std::optional<std::string_view> code;
    std::string start;
    std::string end;
  };
  const Case cases[] = {
      {SessionKind::Translation, std::nullopt, "翻译会话开始 request_id=r-1 input_chars=12 provider=openai",
       "翻译会话结束 request_id=r-1 input_chars=12 provider=openai elapsed_ms=[0-9]+ outcome=done code=-"},
      {SessionKind::Translation, "TRANSLATION_TIMEOUT", "翻译会话开始 request_id=r-1 input_chars=12 provider=openai",
       "翻译会话结束 request_id=r-1 input_chars=12 provider=openai elapsed_ms=[0-9]+ outcome=done "
       "code=TRANSLATION_TIMEOUT"},
      {SessionKind::Speech, std::nullopt, "语音会话开始 request_id=r-1 input_chars=12 provider=openai",
       "语音会话结束 request_id=r-1 input_chars=12 provider=openai elapsed_ms=[0-9]+ outcome=done code=-"},
      {SessionKind::Speech, "SPEECH_TIMEOUT", "语音会话开始 request_id=r-1 input_chars=12 provider=openai",
       "语音会话结束 request_id=r-1 input_chars=12 provider=openai elapsed_ms=[0-9]+ outcome=done code=SPEECH_TIMEOUT"},
  };
  for (const auto& c : cases) {
    // The logger is shared by the whole process, so earlier lines are dropped to make the count of
    // two hold.
    LOGGER().clear();
    const auto started = std::chrono::steady_clock::now();
    log_session_start(c.kind, "r-1", 12, "openai");
    log_session_outcome(c.kind, "r-1", 12, "openai", started, "done", c.code);
    const auto logs = LOGGER().get_logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].level, "INFO");
    EXPECT_EQ(logs[0].message, c.start);
    // The closing line stays at INFO even when it carries an error code.
    EXPECT_EQ(logs[1].level, "INFO");
    EXPECT_THAT(logs[1].message, ::testing::MatchesRegex(c.end));
  }
}
