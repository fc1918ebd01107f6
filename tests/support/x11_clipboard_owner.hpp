#pragma once
// A client that owns the X CLIPBOARD selection with a given text, as another application holding a copy
// does. It answers UTF8_STRING, STRING and TARGETS; a text longer than `chunk` bytes goes out through an
// incremental (INCR) transfer in pieces of `chunk` bytes, each sent only when the requestor asks for it.
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace tervia::testing {

class X11ClipboardOwner {
 public:
  // Connects to `display` and takes the selection; `ok()` tells whether both worked. An incremental
  // transfer announces `announced` bytes (only a lower bound, as owners may give), by default the text's size.
  X11ClipboardOwner(const std::string& display, std::string text, std::size_t chunk, long long announced = -1);
  ~X11ClipboardOwner();
  X11ClipboardOwner(const X11ClipboardOwner&) = delete;
  X11ClipboardOwner& operator=(const X11ClipboardOwner&) = delete;

  bool ok() const { return ok_; }
  // Text bytes written into requestors' properties so far, over all transfers.
  std::size_t bytes_sent() const { return sent_.load(); }
  // Whether this client still owns the selection.
  bool owns() const { return !lost_.load(); }

 private:
  struct Impl;
  void run();
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> lost_{false};
  std::thread thread_;
};

}  // namespace tervia::testing
