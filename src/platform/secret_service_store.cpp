#include "platform/secret_service_store.hpp"

#include <libsecret/secret.h>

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

}  // namespace

SecretResult SystemSecretStore::get(std::string_view account) {
  const std::string acc(account);
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!service || error) {
    if (service) g_object_unref(service);
    return unexpected(take_error(error, "secret lookup failed"));
  }
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", kService.c_str(), "account", acc.c_str(), nullptr);
  // A locked item is unlocked through the Secret Service's own prompt; one still locked afterwards (declined,
  // or no prompt could run) is an error, never a missing key.
  GList* items = secret_service_search_sync(
      service, schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (error) {
    g_list_free_full(items, g_object_unref);
    return unexpected(take_error(error, "secret lookup failed"));
  }
  SecretResult out = std::optional<std::string>();
  bool locked = false;
  for (GList* at = items; at; at = at->next) {
    SecretItem* item = SECRET_ITEM(at->data);
    if (secret_item_get_locked(item)) {
      locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (!value) continue;
    const gchar* text = secret_value_get_text(value);
    if (text) out = std::optional<std::string>(std::string(text));
    secret_value_unref(value);
    if (text) break;
  }
  g_list_free_full(items, g_object_unref);
  if (!out->has_value() && locked) return unexpected(std::string(kSecretStoreLocked));
  return out;
}

SecretStatus SystemSecretStore::set(std::string_view account, std::string_view value) {
  const std::string acc(account);
  return write_and_verify(
      [&]() -> SecretStatus {
        const std::string secret(value);
        // The label names the application and the account, never the key.
        const std::string label = "Tervia Translator (" + acc + ")";
        GError* error = nullptr;
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       secret.c_str(), nullptr, &error, "service", kService.c_str(),
                                                       "account", acc.c_str(), nullptr);
        if (!ok || error) return unexpected(take_error(error, "secret store failed"));
        return {};
      },
      [&] { return get(account); }, value);
}

SecretStatus SystemSecretStore::remove(std::string_view account) {
  const std::string acc(account);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to delete: success.
  (void)secret_password_clear_sync(schema(), nullptr, &error, "service", kService.c_str(), "account", acc.c_str(),
                                   nullptr);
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
