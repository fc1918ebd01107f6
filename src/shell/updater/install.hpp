#pragma once
// Replaces the program's executable with a verified package: a temporary file beside it, the written bytes
// checked once more, made executable, flushed to disk and renamed over the old file, so that a crash at any
// point leaves either the old program or the new one, never a partial file.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "utils/expected.hpp"

namespace tervia::shell::updater {

// Checks the bytes as they were read back from the temporary file.
using WrittenCheck = std::function<Expected<void, std::string>(std::string_view written)>;

Expected<void, std::string> install_executable(const std::filesystem::path& target, std::string_view bytes,
                                               const WrittenCheck& check);

// The running program's executable file.
Expected<std::filesystem::path, std::string> running_executable();

}  // namespace tervia::shell::updater
