#pragma once
#include "commands/registry.hpp"

namespace tervia::commands {

// The speech profile commands: `list_speech_provider_profiles` and `update_speech_provider_profile`
// (announced with "speech-provider-config-changed"), `test_speech_provider_profile` and
// `list_speech_provider_models`.
void register_speech_profile_commands(CommandRegistry& registry);

}  // namespace tervia::commands
