#pragma once
// A StreamSender for tests: records every event; can refuse after a number of sends (receiver gone)
// and can signal each send to a waiting test.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "services/ai/provider.hpp"

namespace tervia::testing {

struct RecordedStream {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<StreamEvent> events;
  std::size_t accept_limit = static_cast<std::size_t>(-1);  // sends beyond this fail
  bool released = false;                                     // the sender was destroyed

  std::vector<StreamEvent> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
  // Waits until `count` events were sent; false after ten seconds.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
  }
};

class RecordingSender final : public StreamSender {
 public:
  explicit RecordingSender(std::shared_ptr<RecordedStream> stream) : stream_(std::move(stream)) {}
  ~RecordingSender() override {
    std::lock_guard lock(stream_->mu);
    stream_->released = true;
  }
  bool send(StreamEvent event) override {
    {
      std::lock_guard lock(stream_->mu);
      if (stream_->events.size() >= stream_->accept_limit) return false;
      stream_->events.push_back(std::move(event));
    }
    stream_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<RecordedStream> stream_;
};

inline std::pair<std::unique_ptr<StreamSender>, std::shared_ptr<RecordedStream>> recording_sender() {
  auto stream = std::make_shared<RecordedStream>();
  return {std::make_unique<RecordingSender>(stream), stream};
}

}  // namespace tervia::testing
