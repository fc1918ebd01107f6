#pragma once
// Validation of a profile update and its preparation into the row to store. The checks run before the
// profile lock is taken (the field checks) and once more under it (with the key state read there).
#include <optional>
#include <string>

#include "repositories/settings.hpp"
#include "services/settings/profiles.hpp"
#include "utils/error.hpp"
#include "utils/expected.hpp"

namespace tervia {

// INVALID_PROVIDER_CONFIG / "errors.invalidProviderConfig" with `message`; never retryable.
AppError invalid_provider_config(std::string message);

struct PreparedProviderRecord {
  std::string id;
  std::string model;
  std::optional<std::string> base_url;
  bool active = false;
  SecretChange secret_change;

  repo::settings::ProviderRecord row() const;
};

struct PreparedSpeechProviderRecord {
  repo::settings::SpeechProviderRecord row;
  SecretChange secret_change;
};

// Trimmed id and model non-empty; the base URL (normalised) passes the URL rules.
Expected<void, AppError> validate_provider_update_fields(const ProviderUpdate& update);
// `key_stored_now`: a non-blank key is stored for the profile before the change.
Expected<PreparedProviderRecord, AppError> provider_record(ProviderUpdate update, bool key_stored_now);

// Trimmed id, model and voice non-empty; the base URL (normalised) passes the URL rules.
Expected<void, AppError> validate_speech_provider_update_fields(const SpeechProviderUpdate& update);
Expected<PreparedSpeechProviderRecord, AppError> speech_provider_record(SpeechProviderUpdate update,
                                                                        bool key_stored_now);

// Whether a non-blank key exists once the change is applied.
bool key_stored_after(const SecretChange& change, bool key_stored_now);


}  // namespace tervia
