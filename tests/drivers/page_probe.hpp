#pragma once
// Page requests of the test drivers, made through the GTK shell's web views:
//   eval <window label> <JavaScript expression>   the expression's value in that window's page, as JSON
//   box <window label> <CSS selector>             where a click on the element the selector names lands:
//                                                 {"x","y"} (its centre on the screen, in X pixels) and its
//                                                 size; an error ("missing", "hidden", "disabled", "moving",
//                                                 "covered") while it cannot take a click
//   place <window label> <CSS selector>           the same for an element that may be disabled (a click there
//                                                 must reach nothing)
#include <functional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace tervia::testing {

// Gets "ok" or "error" and the answer's JSON text.
using PageAnswer = std::function<void(std::string_view kind, const std::string& json)>;

bool is_page_verb(std::string_view verb);

// Main thread only; `answer` is called once, on the main thread.
void run_page_request(shell::Shell& shell, std::string_view verb, const std::string& label, const std::string& text,
                      PageAnswer answer);

// Serves "<id> <verb> <window label> <text>" page requests from the named pipe `path` for the life of the
// process (on the calling thread), each answered as the line "reply <id> ok|error <JSON>" through `print`.
void serve_page_requests(shell::Shell& shell, const std::string& path, std::function<void(const std::string&)> print);

}  // namespace tervia::testing
