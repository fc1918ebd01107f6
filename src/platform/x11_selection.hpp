#pragma once
// Reads the text of the X CLIPBOARD selection on an XCB connection of its own, no further than a bound:
// a plain reply is fetched only up to the bound, and an incremental (INCR) transfer is abandoned as soon as
// it passes it. The owner keeps the selection either way; nothing is written to the clipboard.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "utils/expected.hpp"

namespace tervia::platform {

struct SelectionText {
  std::string bytes;        // as the owner sent them (UTF-8, or Latin-1 converted to UTF-8); empty when over
  bool over_limit = false;  // the owner offered more than the bound; reading stopped there
};

// The CLIPBOARD's text from `display` (empty: $DISPLAY): none when no client owns the selection or the
// owner has no text; an error text when the display cannot be opened or the owner does not finish
// within `timeout`.
Expected<std::optional<SelectionText>, std::string> read_clipboard_selection(const std::string& display,
                                                                              std::size_t max_bytes,
                                                                              std::chrono::milliseconds timeout);

}  // namespace tervia::platform
