#pragma once
// The refusal every profile command gives for a profile it cannot take: INVALID_PROVIDER_CONFIG, not
// retryable, with the page's message key and this text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/fake_shell.hpp"

namespace tervia::testing {

inline void expect_invalid(const CallAnswer& a, std::string_view message) {
  ASSERT_FALSE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value["code"], "INVALID_PROVIDER_CONFIG") << a.value.dump();
  EXPECT_EQ(a.value["message_key"], "errors.invalidProviderConfig") << a.value.dump();
  EXPECT_EQ(a.value["message"], std::string(message));
  EXPECT_EQ(a.value["retryable"], false);
}

}  // namespace tervia::testing
