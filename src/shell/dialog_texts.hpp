#pragma once
// The button texts of the shell's own dialogs, in the interface language: Cancel as the pages' catalogues
// have it ("common.cancel"), OK as each language writes it (the catalogues have no such text).
#include <string_view>

namespace tervia::shell {

struct DialogButtonTexts {
  std::string_view ok;
  std::string_view cancel;
};

// For an interface language code ("zh-CN", "en"); any other code, blank included, gets the default
// language's texts, as the pages do.
DialogButtonTexts dialog_button_texts(std::string_view locale);

}  // namespace tervia::shell
