#pragma once
// The settings service: the user's preferences and the translation and speech provider profiles (views,
// changes, connection tests and model lists). Built once by the core start-up and held in `AppState`.
//
// Every method blocks its calling thread (a command worker). Profile changes are serialised by the
// one-permit profile lock; a holder does its key-store and database work on its own thread, so it never
// waits on work queued behind the lock's other waiters.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repositories/settings.hpp"
#include "services/ai/provider.hpp"
#include "services/settings/preferences.hpp"
#include "services/settings/profile_lock.hpp"
#include "services/settings/profiles.hpp"
#include "services/translation/provider_registry.hpp"
#include "utils/error.hpp"
#include "utils/expected.hpp"
#include "utils/guarded.hpp"

namespace tervia {

class DbPool;
class SecretStore;
namespace shell { class Shell; }

inline constexpr std::string_view kSettingsChangedEvent = "settings-changed";
inline constexpr std::string_view kProviderConfigChangedEvent = "provider-config-changed";
inline constexpr std::string_view kSpeechProviderConfigChangedEvent = "speech-provider-config-changed";

// Sends one event to every window; a shell failure is EVENT_EMIT_FAILED with the shell's text.
Expected<void, AppError> emit_event(shell::Shell& shell, std::string_view event, const AppPreferences& payload);
// The same without a payload (JSON null).
Expected<void, AppError> emit_event(shell::Shell& shell, std::string_view event);

// The sentence a speech profile test reads aloud.
inline constexpr std::string_view kSpeechTestSentence = "你好，这是一条语音合成连通性测试。";

struct SpeechRequestDebug;
// A speech request's record as a connection test reply (without the audio).
ApiTestResponse speech_test_response(const SpeechRequestDebug& debug, std::string provider, std::string model);

class SettingsService {
 public:
  SettingsService(std::shared_ptr<DbPool> db_pool, std::shared_ptr<SecretStore> secret_store,
                  std::shared_ptr<Guarded<bool>> double_copy_enabled,
                  std::shared_ptr<Guarded<bool>> alt_space_enabled);

  // ---- preferences ----
  // The six keys one after another; the first failed read ends it (DB_OPERATION_FAILED).
  Expected<AppPreferences, AppError> get_app_preferences() const;
  // The six rows in one transaction, then the switches. The command announces the change.
  Expected<void, AppError> save_app_preferences(const AppPreferences& preferences) const;
  // Writes the two switches into the shared cells; a poisoned cell is skipped without a report.
  void apply_runtime_preferences(const AppPreferences& preferences) const;

  // ---- translation profiles: views (no lock, one key read per row) ----
  Expected<ProviderProfile, AppError> provider_profile(repo::settings::ProviderRecord record) const;
  // Presets in preset order, then custom rows in byte order of their names.
  Expected<std::vector<ProviderProfile>, AppError> list_provider_profiles() const;
  Expected<ActiveProviderStatus, AppError> get_active_provider_status() const;

  // ---- translation profiles: changes (under the profile lock; the commands announce them) ----
  Expected<void, AppError> update_provider_profile(ProviderUpdate update) const;
  Expected<void, AppError> create_provider_profile(ProviderUpdate update) const;
  Expected<void, AppError> delete_provider_profile(std::string_view id) const;

  // ---- translation profiles: connection test and model list (no lock, nothing written) ----
  Expected<ApiTestResponse, AppError> test_provider_profile(const ProviderTestRequest& request) const;
  Expected<ProviderModelsResponse, AppError> list_provider_models(const ProviderModelsRequest& request) const;

  // ---- speech profiles ----
  Expected<SpeechProviderProfile, AppError> speech_provider_profile(
      const repo::settings::SpeechProviderRecord& record) const;
  // In the database's order (by name); no further sorting.
  Expected<std::vector<SpeechProviderProfile>, AppError> list_speech_provider_profiles() const;
  // Creates or changes one speech row and its key under the profile lock. The command announces it.
  Expected<void, AppError> update_speech_provider_profile(SpeechProviderUpdate update) const;

  // ---- speech profiles: connection test and model list (no lock, nothing written) ----
  // One real speech request with the fixed sentence; every outcome on the wire is a reply, the audio dropped.
  Expected<ApiTestResponse, AppError> test_speech_provider_profile(const ProviderTestRequest& request) const;
  Expected<ProviderModelsResponse, AppError> list_speech_provider_models(const ProviderModelsRequest& request) const;

  // The stored text of a key account, untouched; SECRET_STORE_FAILED on a store failure.
  Expected<std::optional<std::string>, AppError> read_key(std::string_view account) const;

  DbPool& db_pool() const { return *db_pool_; }
  const std::shared_ptr<SecretStore>& secret_store() const { return secret_store_; }
  const ProviderRegistry& registry() const { return registry_; }
  ProfileLock& profile_lock() const { return *profile_lock_; }

 private:
  // The model list of a stored profile's configuration: URL check, then a remote server is never asked
  // without a key.
  Expected<ProviderModelsResponse, AppError> list_models_of(ProviderConfig config) const;
  // Update and create share one write; a create refuses an id that already has a row, decided under the
  // same lock as the write so two creates of one name cannot both pass.
  Expected<void, AppError> write_provider_profile(ProviderUpdate update, bool refuse_existing) const;

  std::shared_ptr<DbPool> db_pool_;
  std::shared_ptr<SecretStore> secret_store_;
  std::shared_ptr<Guarded<bool>> double_copy_enabled_;
  std::shared_ptr<Guarded<bool>> alt_space_enabled_;
  std::shared_ptr<ProfileLock> profile_lock_;
  ProviderRegistry registry_;
};

}  // namespace tervia
