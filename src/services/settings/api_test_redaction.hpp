#pragma once
// Hiding a profile's API key in the reply of a connection test before it reaches the page.
#include <initializer_list>
#include <string_view>

#include "services/ai/provider.hpp"
#include "utils/json.hpp"

namespace tervia {

// Replaces each occurrence of the secrets by "[REDACTED]" in every string and every object key of the
// value, in place. Numbers, booleans and null stay. When two keys of one object become equal, the member
// whose original key comes later in the object survives. Empty secrets are ignored; longer secrets go first.
void redact_json_value(json& value, std::initializer_list<std::string_view> secrets);
void redact_json_value(json& value, std::string_view secret);
void redact_json_value(ojson& value, std::initializer_list<std::string_view> secrets);
void redact_json_value(ojson& value, std::string_view secret);

// Hides the key in "raw_response", "request_payload" and "error" of a test reply, both as stored and as
// sent (the provider kinds send it trimmed). An empty key changes nothing; the other fields stay.
void redact_api_test_response(ApiTestResponse& response, std::string_view secret);

}  // namespace tervia
