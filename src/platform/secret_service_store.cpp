#include "platform/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tervia {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.pelnor.tervia-translator.ApiKey",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* error, std::string_view fallback) {
  std::string text = error && error->message ? error->message : std::string(fallback);
  if (error) g_error_free(error);
  return text;
}

const std::string kService(kSecretServiceName);

// Calls that may show the Secret Service's unlock prompt take turns, so the user sees one prompt at a time;
// the count tells a read that waited whether a prompt was answered meanwhile.
std::mutex prompt_mutex;
std::atomic<std::uint64_t> prompts_answered{0};

struct Found {
  std::optional<std::string> value;  // from an unlocked item
  bool locked = false;               // an item exists but stays locked
};

// The account's item, searched with or without unlocking (the prompt) what is locked.
Expected<Found, std::string> find(const std::string& account, bool unlock) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service || error) {
    if (service) g_object_unref(service);
    return unexpected(take_error(error, "secret lookup failed"));
  }
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", kService.c_str(), "account", account.c_str(), nullptr);
  int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS;
  if (unlock) flags |= SECRET_SEARCH_UNLOCK;
  GList* items = secret_service_search_sync(service, schema(), attributes, static_cast<SecretSearchFlags>(flags),
                                            nullptr, &error);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return unexpected(take_error(error, "secret lookup failed"));
  }
  Found out;
  for (GList* at = items; at && !out.value; at = at->next) {
    SecretItem* item = SECRET_ITEM(at->data);
    if (secret_item_get_locked(item)) {
      out.locked = true;
      continue;
    }
    if (SecretValue* value = secret_item_get_secret(item)) {
      if (const gchar* text = secret_value_get_text(value)) out.value = std::string(text);
      secret_value_unref(value);
    }
  }
  g_list_free_full(items, g_object_unref);
  return out;
}

}  // namespace

SecretResult SystemSecretStore::get(std::string_view account) {
  const std::string acc(account);
  const std::uint64_t answered_before = prompts_answered.load();
  auto found = find(acc, false);
  if (!found) return unexpected(std::move(found.error()));
  if (found->value || !found->locked) return std::move(found->value);
  std::lock_guard prompting(prompt_mutex);
  // A prompt answered while this read waited takes the place of its own: one decision serves every read
  // that was waiting for it.
  const bool answered = prompts_answered.load() != answered_before;
  found = find(acc, !answered);
  if (!answered) ++prompts_answered;
  if (!found) return unexpected(std::move(found.error()));
  if (found->value || !found->locked) return std::move(found->value);
  return unexpected(std::string(kSecretStoreLocked));
}

SecretStatus SystemSecretStore::set(std::string_view account, std::string_view value) {
  const std::string acc(account);
  return write_and_verify(
      [&]() -> SecretStatus {
        const std::string secret(value);
        // The label names the application and the account, never the key.
        const std::string label = "Tervia Translator (" + acc + ")";
        GError* error = nullptr;
        std::lock_guard prompting(prompt_mutex);  // a locked collection is unlocked first, with its prompt
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       secret.c_str(), nullptr, &error, "service", kService.c_str(),
                                                       "account", acc.c_str(), nullptr);
        ++prompts_answered;
        if (!ok || error) return unexpected(take_error(error, "secret store failed"));
        return {};
      },
      [&] { return get(account); }, value);
}

SecretStatus SystemSecretStore::remove(std::string_view account) {
  const std::string acc(account);
  GError* error = nullptr;
  std::lock_guard prompting(prompt_mutex);
  // FALSE without an error means there was nothing to delete: success.
  (void)secret_password_clear_sync(schema(), nullptr, &error, "service", kService.c_str(), "account", acc.c_str(),
                                   nullptr);
  ++prompts_answered;
  if (error) return unexpected(take_error(error, "secret delete failed"));
  return {};
}

Expected<std::shared_ptr<SecretStore>, std::string> runtime_secret_store() {
  // Connecting and opening a session neither writes nor asks to unlock anything.
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service || error) {
    if (service) g_object_unref(service);
    return unexpected("系统安全存储不可用: " + take_error(error, "the Secret Service is unavailable"));
  }
  g_object_unref(service);
  return std::shared_ptr<SecretStore>(std::make_shared<SystemSecretStore>());
}

}  // namespace tervia
