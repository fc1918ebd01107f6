#pragma once
// The settings service: preferences, translation and speech provider profiles (views, changes, tests and
// model lists). Built once by the core start-up and held in `AppState`. Every method blocks its calling
// thread (a command worker); profile changes are serialised by the one-permit profile lock.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repositories/settings.hpp"
#include "services/ai/provider.hpp"
#include "services/preferences.hpp"
#include "services/profile_lock.hpp"
#include "services/profiles.hpp"
#include "services/secret_change.hpp"
#include "services/provider_registry.hpp"
#include "utils/error.hpp"
#include "utils/expected.hpp"
#include "utils/guarded.hpp"
#include "utils/json.hpp"

namespace tervia {

class DbPool;
class SecretStore;
namespace shell { class Shell; }

// The fixed sentence of the speech profile test.
inline constexpr std::string_view kSpeechTestSentence = "你好，这是一条语音合成连通性测试。";

// Sends one event to every window; a shell failure is EVENT_EMIT_FAILED with the shell's text.
Expected<void, AppError> emit_event(shell::Shell& shell, std::string_view event, const AppPreferences& payload);
Expected<void, AppError> emit_event(shell::Shell& shell, std::string_view event);  // null payload

// Hides the key (as stored and as sent, i.e. trimmed) in "raw_response", "request_payload" and "error".
// An empty key changes nothing; the other fields are never touched.
void redact_api_test_response(ApiTestResponse& response, std::string_view secret);

class SettingsService {
 public:
  SettingsService(std::shared_ptr<DbPool> db_pool, std::shared_ptr<SecretStore> secret_store,
                  std::shared_ptr<Guarded<bool>> double_copy_enabled,
                  std::shared_ptr<Guarded<bool>> alt_space_enabled);

  // Preferences.
  Expected<AppPreferences, AppError> get_app_preferences() const;
  // Stores the six rows in one transaction, then applies the switches. (The command emits the event.)
  Expected<void, AppError> save_app_preferences(const AppPreferences& preferences) const;
  // Writes the two switches into the shared cells; a poisoned cell is skipped.
  void apply_runtime_preferences(const AppPreferences& preferences) const;

  // Translation profiles: views.
  Expected<ProviderProfile, AppError> provider_profile(repo::settings::ProviderRecord record) const;
  Expected<std::vector<ProviderProfile>, AppError> list_provider_profiles() const;
  Expected<ActiveProviderStatus, AppError> get_active_provider_status() const;

  // Translation profiles: changes.
  Expected<void, AppError> update_provider_profile(ProviderUpdate update) const;
  Expected<void, AppError> create_provider_profile(ProviderUpdate update) const;
  Expected<void, AppError> delete_provider_profile(std::string_view id) const;

  // Translation profiles: test and model list.
  Expected<ApiTestResponse, AppError> test_provider_profile(const ProviderTestRequest& request) const;
  Expected<ProviderModelsResponse, AppError> list_provider_models(const ProviderModelsRequest& request) const;

  // Speech profiles.
  Expected<SpeechProviderProfile, AppError> speech_provider_profile(
      repo::settings::SpeechProviderRecord record) const;
  Expected<std::vector<SpeechProviderProfile>, AppError> list_speech_provider_profiles() const;
  Expected<void, AppError> update_speech_provider_profile(SpeechProviderUpdate update) const;
  Expected<ApiTestResponse, AppError> test_speech_provider_profile(const ProviderTestRequest& request) const;
  Expected<ProviderModelsResponse, AppError> list_speech_provider_models(const ProviderModelsRequest& request) const;

  const std::shared_ptr<DbPool>& db_pool() const { return db_pool_; }
  ProfileLock& profile_lock() const { return *profile_lock_; }

 private:
  Expected<std::optional<std::string>, AppError> read_key(const std::string& account) const;
  // Applies the key change; `guard` is armed whenever the store may have been changed.
  Expected<bool, AppError> apply_guarded_secret_change(const std::string& account,
                                                       const std::optional<std::string>& previous,
                                                       const SecretChange& change,
                                                       std::optional<SecretRollbackGuard>& guard) const;

  std::shared_ptr<DbPool> db_pool_;
  std::shared_ptr<SecretStore> secret_store_;
  std::shared_ptr<Guarded<bool>> double_copy_enabled_;
  std::shared_ptr<Guarded<bool>> alt_space_enabled_;
  std::shared_ptr<ProfileLock> profile_lock_;
  ProviderRegistry registry_;
};

}  // namespace tervia
