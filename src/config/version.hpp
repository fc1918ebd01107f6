#pragma once
#include <string_view>

namespace tervia {

// The application version, the same as in the application configuration.
inline constexpr std::string_view kAppVersion = "1.4.1";

}  // namespace tervia
