/*
 * Serves one text as the X CLIPBOARD selection from a background thread. The constructor connects,
 * claims the selection for a window of its own and starts the thread only once the server confirms
 * the ownership. The thread then handles events until the stop pipe is written or the connection
 * fails: a short text is answered at once, a longer one becomes a transfer that each property
 * deletion moves on. Only the thread touches the transfers, so they need no lock; the byte count
 * and the lost flag are atomic because other threads read them.
 */
#include "support/x11_clipboard_owner.hpp"

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tervia::testing {

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::string_view(name).size()), name);
  // Waits for the server's reply, which xcb allocates with malloc and the caller frees. A failed
  // request gives XCB_ATOM_NONE.
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
  std::free(reply);
  return atom;
}

}  // namespace

struct X11ClipboardOwner::Impl {
  // One incremental transfer, identified by requestor and property together. `type` keeps the
  // requested target, because the first property written carries INCR as its type and only the
  // pieces carry the real one.
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::size_t offset;
  };
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  xcb_atom_t clipboard = 0, utf8 = 0, incr = 0, targets = 0;
  std::string text;
  std::size_t chunk = 0;
  std::uint32_t announced = 0;
  // The destructor writes to [1] and the thread polls [0]; -1 marks an end that was never opened.
  int stop[2] = {-1, -1};
  std::vector<Transfer> transfers;
};

X11ClipboardOwner::X11ClipboardOwner(const std::string& display, std::string text, std::size_t chunk,
                                     long long announced)
    : impl_(std::make_unique<Impl>()) {
  Impl& x = *impl_;
  x.text = std::move(text);
  // At least one byte, since a piece of zero bytes is what ends an incremental transfer.
  x.chunk = std::max<std::size_t>(chunk, 1);
  x.announced = announced < 0 ? static_cast<std::uint32_t>(x.text.size()) : static_cast<std::uint32_t>(announced);
  int screen_number = 0;
  x.c = xcb_connect(display.c_str(), &screen_number);
  // xcb_connect returns a connection object even when it fails, so the destructor still
  // disconnects it. Returning here leaves `ok_` false and no thread started.
  if (xcb_connection_has_error(x.c) || ::pipe(x.stop) != 0) return;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x.c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  x.clipboard = intern(x.c, "CLIPBOARD");
  x.utf8 = intern(x.c, "UTF8_STRING");
  x.incr = intern(x.c, "INCR");
  x.targets = intern(x.c, "TARGETS");
  x.window = xcb_generate_id(x.c);
  xcb_create_window(x.c, 0, x.window, it.data->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(x.c, x.window, x.clipboard, XCB_CURRENT_TIME);
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(x.c, xcb_get_selection_owner(x.c, x.clipboard), nullptr);
  // Taking a selection has no reply of its own, so success is established by asking the server who
  // the owner is now.
  ok_ = owner && owner->owner == x.window;
  std::free(owner);
  if (ok_) thread_ = std::thread([this] { run(); });
}

X11ClipboardOwner::~X11ClipboardOwner() {
  // The join must come before the descriptors and the connection are closed, because the thread
  // uses them until it returns.
  if (thread_.joinable()) {
    (void)!::write(impl_->stop[1], "x", 1);
    thread_.join();
  }
  for (int fd : impl_->stop)
    if (fd >= 0) ::close(fd);
  if (impl_->c) xcb_disconnect(impl_->c);
}

void X11ClipboardOwner::run() {
  Impl& x = *impl_;
  auto answer = [&](const xcb_selection_request_event_t* r) {
    // Obsolete requestors may name no property; the ICCCM convention is then to use the target
    // atom as the property.
    const xcb_atom_t property = r->property == XCB_ATOM_NONE ? r->target : r->property;
    // A transfer its requestor left unfinished ends with a new request on the same window and property
    // (the server reuses the ids of clients that went away).
    std::erase_if(x.transfers, [&](const auto& t) { return t.requestor == r->requestor && t.property == property; });
    bool answered = true;
    if (r->target == x.targets) {
      const xcb_atom_t atoms[] = {x.targets, x.utf8, XCB_ATOM_STRING};
      xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_ATOM, 32, 3, atoms);
    } else if (r->target == x.utf8 || r->target == XCB_ATOM_STRING) {
      if (x.text.size() <= x.chunk) {
        xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, r->requestor, property, r->target, 8,
                            static_cast<std::uint32_t>(x.text.size()), x.text.data());
        sent_ += x.text.size();
      } else {
        // Property events must be selected on the requestor's window before the INCR property is
        // written; otherwise its deletion could go unnoticed and the first piece would never be
        // sent.
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(x.c, r->requestor, XCB_CW_EVENT_MASK, &mask);
        xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, r->requestor, property, x.incr, 32, 1, &x.announced);
        x.transfers.push_back({r->requestor, property, r->target, 0});
      }
    } else {
      answered = false;
    }
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = r->time;
    notify.requestor = r->requestor;
    notify.selection = r->selection;
    notify.target = r->target;
    // A notification without a property tells the requestor that the conversion was refused.
    notify.property = answered ? property : XCB_ATOM_NONE;
    xcb_send_event(x.c, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  };
  // The requestor deleted the last piece: the next one, or the empty piece that ends the transfer.
  auto next_piece = [&](const xcb_property_notify_event_t* p) {
    auto t = std::find_if(x.transfers.begin(), x.transfers.end(),
                          [&](const auto& t) { return t.requestor == p->window && t.property == p->atom; });
    if (t == x.transfers.end()) return;
    // With 10 bytes of text and a chunk of 4, successive deletions write 4, 4, 2 and 0 bytes. The
    // deletion of the INCR property itself triggers the first piece.
    const std::size_t n = std::min(x.chunk, x.text.size() - t->offset);
    xcb_change_property(x.c, XCB_PROP_MODE_REPLACE, t->requestor, t->property, t->type, 8,
                        static_cast<std::uint32_t>(n), x.text.data() + t->offset);
    t->offset += n;
    sent_ += n;
    // The record goes with the empty piece, so the requestor's deletion of that piece finds no
    // transfer and is ignored.
    if (n == 0) x.transfers.erase(t);
  };
  for (;;) {
    // Drains the queue before polling: xcb may already have read events into its own buffer, and
    // `poll` on the socket would sleep while they wait.
    while (xcb_generic_event_t* e = xcb_poll_for_event(x.c)) {
      // The top bit only marks events sent by another client, so it is masked off before the type
      // is compared.
      switch (e->response_type & 0x7f) {
        case XCB_SELECTION_REQUEST:
          answer(reinterpret_cast<xcb_selection_request_event_t*>(e));
          break;
        case XCB_PROPERTY_NOTIFY: {
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          if (p->state == XCB_PROPERTY_DELETE) next_piece(p);
          break;
        }
        case XCB_SELECTION_CLEAR:
          lost_ = true;
          break;
        default:
          break;  // errors from requestors that went away
      }
      std::free(e);
      xcb_flush(x.c);
    }
    if (xcb_connection_has_error(x.c)) return;
    pollfd fds[2] = {{xcb_get_file_descriptor(x.c), POLLIN, 0}, {x.stop[0], POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (fds[1].revents) return;
  }
}

}  // namespace tervia::testing
