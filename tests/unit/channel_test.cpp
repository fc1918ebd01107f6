/*
 * Exercises a bounded channel across threads: sending, blocking when full, and the ways a wait can
 * end. A sender blocks until there is room, the receiver closes or its stop token fires; a
 * receiver waits for an item, the last sender's departure, a token or a deadline. Queued items
 * take precedence over these endings on the receiving side. Threads are joined with a time limit,
 * so a lost wake-up shows as a failed test and not as a hang.
 */
#include "utils/channel.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/bounded_wait.hpp"

using namespace tervia;

TEST(Channel, DeliversInOrderThenClosesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>(4);
  Sender<int> tx2 = tx;
  EXPECT_EQ(tx.send(1), SendStatus::Sent);
  EXPECT_EQ(tx2.send(2), SendStatus::Sent);
  // tx2 still holds the channel open after this, so the next receive gets an item and not Closed.
  tx.reset();
  EXPECT_EQ(rx.recv().value, 1);
  tx2.reset();
  // Queued items outlive the senders.
  auto r = rx.recv();
  EXPECT_EQ(r.status, RecvStatus::Item);
  EXPECT_EQ(r.value, 2);
  EXPECT_EQ(rx.recv().status, RecvStatus::Closed);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::string>(1);
  EXPECT_EQ(tx.send("a"), SendStatus::Sent);
  // Full: a sender waits; closing the receiver releases it with Closed.
  test::BoundedLatch waiting(1);
  SendStatus blocked = SendStatus::Sent;
  // The thread owns a copy of the sender, which leaves the outer tx usable for the checks after
  // the join.
  test::BoundedThread t([&, tx = tx]() mutable {
    waiting.count_down();
    blocked = tx.send("b");
  });
  // The latch only shows that the thread has started, not that it already waits inside send.
  // Either order ends in Closed, because the single slot stays full until the receiver goes.
  ASSERT_TRUE(waiting.wait());
  rx.close();
  ASSERT_TRUE(t.join_within());
  EXPECT_EQ(blocked, SendStatus::Closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send("c"), SendStatus::Closed);
}

TEST(Channel, StopTokenWakesABlockedSenderAndReceiver) {
  {
    auto [tx, rx] = make_channel<int>(1);
    // Fills the only slot, so the next send has to wait and can end only through the token.
    ASSERT_EQ(tx.send(0), SendStatus::Sent);
    std::stop_source stop;
    test::BoundedLatch started(1);
    SendStatus result = SendStatus::Sent;
    test::BoundedThread t([&] {
      started.count_down();
      result = tx.send(1, stop.get_token());
    });
    ASSERT_TRUE(started.wait());
    stop.request_stop();
    ASSERT_TRUE(t.join_within());
    EXPECT_EQ(result, SendStatus::Stopped);
    // The refused item was not queued.
    EXPECT_EQ(rx.recv().value, 0);
    // TimedOut here means empty but still open, since tx is alive; Closed would need the last
    // sender to be gone.
    EXPECT_EQ(rx.try_recv().status, RecvStatus::TimedOut);
  }
  {
    auto [tx, rx] = make_channel<int>(1);
    std::stop_source stop;
    test::BoundedLatch started(1);
    RecvStatus result = RecvStatus::Item;
    test::BoundedThread t([&] {
      started.count_down();
      result = rx.recv(stop.get_token()).status;
    });
    ASSERT_TRUE(started.wait());
    stop.request_stop();
    ASSERT_TRUE(t.join_within());
    EXPECT_EQ(result, RecvStatus::Stopped);
  }
}

TEST(Channel, FiredTokenRefusesSendsButStillYieldsQueuedItems) {
  auto [tx, rx] = make_channel<int>(2);
  std::stop_source stop;
  EXPECT_EQ(tx.send(7, stop.get_token()), SendStatus::Sent);
  stop.request_stop();
  // One slot of the two is still free, so the refusal comes from the fired token and not from a
  // full queue.
  EXPECT_EQ(tx.send(8, stop.get_token()), SendStatus::Stopped);
  // The receiver looks at the queue before the token: 7 comes out first, and Stopped follows once
  // nothing is left.
  EXPECT_EQ(rx.recv(stop.get_token()).value, 7);
  EXPECT_EQ(rx.recv(stop.get_token()).status, RecvStatus::Stopped);
}

TEST(Channel, RecvUntilTimesOut) {
  auto [tx, rx] = make_channel<int>(1);
  auto r = rx.recv_until({}, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
  EXPECT_EQ(r.status, RecvStatus::TimedOut);
  ASSERT_EQ(tx.send(3), SendStatus::Sent);
  // The deadline has already passed, yet a queued item is still handed over.
  r = rx.recv_until({}, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(r.value, 3);
}

TEST(Channel, BackPressureKeepsEveryItem) {
  auto [tx, rx] = make_channel<int>(3);
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<test::BoundedThread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(tx.send(p * kEach + i), SendStatus::Sent);
    });
  // Drops the original sender. Without this the channel would stay open after the producers
  // finish, and the loop below would never see Closed.
  tx.reset();
  // Starts below the smallest value, so that producer 0 passes the strict comparison with its
  // first item, 0.
  std::vector<int> last(kProducers, -1);
  int count = 0;
  for (;;) {
    auto r = rx.recv_until({}, std::chrono::steady_clock::now() + test::kWaitBound);
    if (r.status == RecvStatus::TimedOut) {
      rx.close();  // releases the producers
      FAIL() << "no item and no close after " << count << " items";
    }
    if (r.status == RecvStatus::Closed) break;
    // Values encode their producer: 12345 / 5000 is 2, so it is item 2345 of producer 2.
    const int p = *r.value / kEach;
    EXPECT_GT(*r.value, last[p]);  // per-producer order kept
    last[p] = *r.value;
    ++count;
  }
  for (auto& t : producers) ASSERT_TRUE(t.join_within());
  // Values rise strictly per producer, so a total of 20000 also rules out a lost item made up for
  // by a repeated one.
  EXPECT_EQ(count, kProducers * kEach);
}
