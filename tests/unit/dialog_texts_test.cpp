// The shell's dialog buttons speak the pages' language: Cancel is the catalogues' "common.cancel" (they
// have no OK text), and an unknown language code falls back to the default (Chinese), as the pages do.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "shell/dialog_texts.hpp"
#include "utils/json.hpp"

using tervia::shell::dialog_button_texts;

namespace {

nlohmann::json common_texts(const std::string& locale) {
  const std::string path = std::string(TERVIA_SOURCE_DIR) + "/frontend/src/i18n/locales/" + locale + ".json";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  const auto catalogue = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!catalogue.is_object() || !catalogue.contains("common")) {
    ADD_FAILURE() << path << " has no common texts";
    return nlohmann::json::object();
  }
  return catalogue["common"];
}

}  // namespace

TEST(DialogTexts, EachInterfaceLanguageHasItsOwnTexts) {
  for (const std::string locale : {"zh-CN", "en"}) {
    const auto common = common_texts(locale);
    const auto texts = dialog_button_texts(locale);
    EXPECT_EQ(common.value("cancel", ""), std::string(texts.cancel)) << locale;
  }
  EXPECT_EQ(std::string(dialog_button_texts("en").ok), "OK");
  EXPECT_EQ(std::string(dialog_button_texts("zh-CN").ok), "确定");
}

TEST(DialogTexts, OtherCodesGetTheDefaultLanguage) {
  for (const char* locale : {"", "fr", "EN", "zh"}) {
    EXPECT_EQ(std::string(dialog_button_texts(locale).ok), "确定") << locale;
    EXPECT_EQ(std::string(dialog_button_texts(locale).cancel), "取消") << locale;
  }
}
