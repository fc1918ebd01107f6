/*
 * Reads the clipboard's text by asking its owner, over an X connection opened for this one call.
 * `read_clipboard_selection` connects and sets one deadline; `Reader` makes an unseen window, asks
 * the owner to write the text into a property there, and waits for the answer through `wait_for`.
 * A short text is taken by `fetch` in one go, a long one piece by piece in `incremental`, and
 * `finish` turns either into the result. The byte limit and the deadline are shared by the pieces.
 */
#include "platform/x11_selection.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace tervia::platform {
namespace {

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter<T>>;

using Clock = std::chrono::steady_clock;

const std::string kTimedOut = "剪贴板没有及时应答";
const std::string kConnectionLost = "与 X 显示服务器的连接已断开";

class Reader {
 public:
  Reader(xcb_connection_t* conn, xcb_window_t root, Clock::time_point deadline) : c_(conn), deadline_(deadline) {
    const std::array<const char*, 4> names = {"CLIPBOARD", "UTF8_STRING", "INCR", "TERVIA_CLIPBOARD"};
    std::array<xcb_intern_atom_cookie_t, 4> cookies{};
    // Sent together, then answered together. The 0 asks the server to create missing names, so
    // NONE later means that a reply failed.
    for (std::size_t i = 0; i < names.size(); ++i)
      cookies[i] = xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::string_view(names[i]).size()), names[i]);
    std::array<xcb_atom_t*, 4> out = {&clipboard_, &utf8_, &incr_, &property_};
    for (std::size_t i = 0; i < names.size(); ++i) {
      Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c_, cookies[i], nullptr));
      *out[i] = reply ? reply->atom : XCB_ATOM_NONE;
    }
    window_ = xcb_generate_id(c_);
    // Property changes must be selected before any transfer, since they announce the pieces of a
    // long text.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c_, 0, window_, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      XCB_CW_EVENT_MASK, &mask);
  }

  // No owner, or an owner with neither text form, gives an empty optional; a text beyond
  // `max_bytes` gives one with `over_limit` set and no bytes.
  Expected<std::optional<SelectionText>, std::string> read(std::size_t max_bytes) {
    if (clipboard_ == XCB_ATOM_NONE || utf8_ == XCB_ATOM_NONE || incr_ == XCB_ATOM_NONE || property_ == XCB_ATOM_NONE)
      return unexpected(kConnectionLost);
    Owned<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr));
    if (!owner) return unexpected(kConnectionLost);
    if (owner->owner == XCB_WINDOW_NONE) return std::optional<SelectionText>();
    // UTF-8 first; an owner that offers only Latin-1 text answers the second request.
    for (xcb_atom_t target : {utf8_, static_cast<xcb_atom_t>(XCB_ATOM_STRING)}) {
      xcb_convert_selection(c_, window_, clipboard_, target, property_, XCB_CURRENT_TIME);
      xcb_flush(c_);
      auto notify = wait_for([&](const xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
        const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
        return n->requestor == window_ && n->selection == clipboard_;
      });
      if (!notify) return unexpected(notify.error());
      const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(notify->get());
      if (n->property == XCB_ATOM_NONE) continue;
      auto got = fetch(max_bytes);
      if (!got) return unexpected(got.error());
      if (got->over_limit || !got->incremental) return finish(std::move(*got), target);
      return incremental(max_bytes, got->incr_size, target);
    }
    return std::optional<SelectionText>();
  }

 private:
  // `bytes` stays empty when either flag is set.
  struct Fetched {
    std::string bytes;
    bool over_limit = false;
    bool incremental = false;
    std::uint32_t incr_size = 0;
  };

  template <class Pred>
  Expected<Owned<xcb_generic_event_t>, std::string> wait_for(Pred&& matches) {
    for (;;) {
      // Queued events are looked at before sleeping, since waiting for a reply may already have
      // read them off the socket. Events that do not match are dropped, among them the property
      // change of the INCR announcement, which comes before the selection's answer.
      while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        Owned<xcb_generic_event_t> event(e);
        if (matches(event.get())) return event;
      }
      if (xcb_connection_has_error(c_)) return unexpected(kConnectionLost);
      // The deadline is fixed, so unrelated events do not extend it; less than one millisecond
      // left counts as 0 and ends the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return unexpected(kTimedOut);
      pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
  }

  // Reads the property as far as the bound allows (plus one byte, to see that it goes beyond).
  Expected<Fetched, std::string> fetch(std::size_t room) {
    // The length is in 4-byte units: a `room` of 8 asks for 3 words, 12 bytes, so an oversized
    // text shows up in `length` or `bytes_after`. A `room` of 0 still asks for one word.
    const auto words = static_cast<std::uint32_t>(std::min<std::size_t>(room / 4 + 1, 0x3fffffff));
    Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, words), nullptr));
    if (!reply) return unexpected(kConnectionLost);
    Fetched out;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    // INCR means the property holds no text but the announced size, a lower bound, which stays 0
    // if fewer than 4 bytes came.
    if (reply->type == incr_) {
      out.incremental = true;
      if (length >= 4) out.incr_size = *reinterpret_cast<const std::uint32_t*>(data);
      return out;
    }
    if (reply->bytes_after > 0 || length > room) {
      out.over_limit = true;
      return out;
    }
    out.bytes.assign(data, length);
    return out;
  }

  Expected<std::optional<SelectionText>, std::string> finish(Fetched got, xcb_atom_t target) {
    SelectionText text;
    text.over_limit = got.over_limit;
    if (!got.over_limit) text.bytes = target == XCB_ATOM_STRING ? latin1_to_utf8(got.bytes) : std::move(got.bytes);
    return std::optional<SelectionText>(std::move(text));
  }

  // The owner sends the text in pieces, each once the last one has been deleted; an empty piece ends it.
  // Past the bound nothing more is asked for: the transfer is left unfinished and the owner gives it up.
  Expected<std::optional<SelectionText>, std::string> incremental(std::size_t max_bytes, std::uint32_t announced,
                                                                  xcb_atom_t target) {
    // The announced size alone already breaks the limit, so the transfer is not started.
    if (announced > max_bytes) return finish(Fetched{{}, true, false, 0}, target);
    std::string all;
    xcb_delete_property(c_, window_, property_);
    xcb_flush(c_);
    for (;;) {
      auto event = wait_for([&](const xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        return p->window == window_ && p->atom == property_ && p->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!event) return unexpected(event.error());
      // The limit counts all pieces: with 100 allowed and 60 held, this one may bring 40. At
      // exactly 100 the room is 0, and the empty end piece still passes.
      auto piece = fetch(max_bytes - all.size());
      if (!piece) return unexpected(piece.error());
      if (piece->over_limit) return finish(std::move(*piece), target);
      // Only after the piece has been read, since the deletion both discards it and calls for the
      // next one.
      xcb_delete_property(c_, window_, property_);
      xcb_flush(c_);
      if (piece->bytes.empty()) return finish(Fetched{std::move(all), false, false, 0}, target);
      all += piece->bytes;
    }
  }

  // Latin-1 codes equal the first 256 Unicode code points, so two bytes suffice: 0xE9 becomes 0xC3
  // (0xC0 | 3) and 0xA9 (0x80 | 0x29).
  static std::string latin1_to_utf8(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    for (unsigned char ch : in) {
      if (ch < 0x80) {
        out.push_back(static_cast<char>(ch));
      } else {
        out.push_back(static_cast<char>(0xc0 | (ch >> 6)));
        out.push_back(static_cast<char>(0x80 | (ch & 0x3f)));
      }
    }
    return out;
  }

  // Borrowed: the caller keeps the connection open while the reader is in use and closes it
  // afterwards.
  xcb_connection_t* c_;
  Clock::time_point deadline_;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = XCB_ATOM_NONE;
  xcb_atom_t utf8_ = XCB_ATOM_NONE;
  xcb_atom_t incr_ = XCB_ATOM_NONE;
  xcb_atom_t property_ = XCB_ATOM_NONE;
};

}  // namespace

Expected<std::optional<SelectionText>, std::string> read_clipboard_selection(const std::string& display,
                                                                              std::size_t max_bytes,
                                                                              std::chrono::milliseconds timeout) {
  // Taken before connecting, so the time spent there counts too.
  const auto deadline = Clock::now() + timeout;
  int screen_number = 0;
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> conn(
      xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number), xcb_disconnect);
  if (xcb_connection_has_error(conn.get())) return unexpected(std::string("无法连接 X 显示服务器"));
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return unexpected(std::string("找不到 X 屏幕"));
  // Closing the connection destroys the reader's window, which ends any transfer left unfinished.
  return Reader(conn.get(), it.data->root, deadline).read(max_bytes);
}

}  // namespace tervia::platform
