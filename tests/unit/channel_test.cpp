#include "utils/channel.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>

using namespace tervia;

TEST(Channel, DeliversInOrderThenClosesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>(4);
  Sender<int> tx2 = tx;
  EXPECT_EQ(tx.send(1), SendStatus::Sent);
  EXPECT_EQ(tx2.send(2), SendStatus::Sent);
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
  std::latch waiting(1);
  SendStatus blocked = SendStatus::Sent;
  std::thread t([&, tx = tx]() mutable {
    waiting.count_down();
    blocked = tx.send("b");
  });
  waiting.wait();
  rx.close();
  t.join();
  EXPECT_EQ(blocked, SendStatus::Closed);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send("c"), SendStatus::Closed);
}

TEST(Channel, StopTokenWakesABlockedSenderAndReceiver) {
  {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.send(0), SendStatus::Sent);
    std::stop_source stop;
    std::latch started(1);
    SendStatus result = SendStatus::Sent;
    std::thread t([&] {
      started.count_down();
      result = tx.send(1, stop.get_token());
    });
    started.wait();
    stop.request_stop();
    t.join();
    EXPECT_EQ(result, SendStatus::Stopped);
    // The refused item was not queued.
    EXPECT_EQ(rx.recv().value, 0);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::TimedOut);
  }
  {
    auto [tx, rx] = make_channel<int>(1);
    std::stop_source stop;
    std::latch started(1);
    RecvStatus result = RecvStatus::Item;
    std::thread t([&] {
      started.count_down();
      result = rx.recv(stop.get_token()).status;
    });
    started.wait();
    stop.request_stop();
    t.join();
    EXPECT_EQ(result, RecvStatus::Stopped);
  }
}

TEST(Channel, FiredTokenRefusesSendsButStillYieldsQueuedItems) {
  auto [tx, rx] = make_channel<int>(2);
  std::stop_source stop;
  EXPECT_EQ(tx.send(7, stop.get_token()), SendStatus::Sent);
  stop.request_stop();
  EXPECT_EQ(tx.send(8, stop.get_token()), SendStatus::Stopped);
  EXPECT_EQ(rx.recv(stop.get_token()).value, 7);
  EXPECT_EQ(rx.recv(stop.get_token()).status, RecvStatus::Stopped);
}

TEST(Channel, RecvUntilTimesOut) {
  auto [tx, rx] = make_channel<int>(1);
  auto r = rx.recv_until({}, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
  EXPECT_EQ(r.status, RecvStatus::TimedOut);
  ASSERT_EQ(tx.send(3), SendStatus::Sent);
  r = rx.recv_until({}, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(r.value, 3);
}

TEST(Channel, BackPressureKeepsEveryItem) {
  auto [tx, rx] = make_channel<int>(3);
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(tx.send(p * kEach + i), SendStatus::Sent);
    });
  tx.reset();
  std::vector<int> last(kProducers, -1);
  int count = 0;
  for (;;) {
    auto r = rx.recv();
    if (r.status == RecvStatus::Closed) break;
    const int p = *r.value / kEach;
    EXPECT_GT(*r.value, last[p]);  // per-producer order kept
    last[p] = *r.value;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, kProducers * kEach);
}
