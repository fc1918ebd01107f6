/*
 * The match is exact, so "en-US" gets the Chinese pair.
 */
#include "shell/dialog_texts.hpp"

namespace tervia::shell {

DialogButtonTexts dialog_button_texts(std::string_view locale) {
  if (locale == "en") return {"OK", "Cancel"};
  return {"确定", "取消"};
}

}  // namespace tervia::shell
