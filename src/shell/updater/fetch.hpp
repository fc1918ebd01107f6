#pragma once
// GET requests of the updater: https only (plain http only to a loopback address, for local test servers),
// redirects followed by hand so that each target passes the same rule and none leads from https to http.
#include <memory>
#include <stop_token>
#include <string>

#include "services/http/http_client.hpp"
#include "utils/expected.hpp"

namespace tervia::shell::updater {

// Fails with a text when the address may not be fetched by the updater.
Expected<void, std::string> check_update_transport(const std::string& url);

// The reply to a GET of `url` after at most `max_redirects` redirects; the reply's status is not judged.
// `accept` is sent as the Accept header.
Expected<std::unique_ptr<http::Response>, std::string> fetch_for_update(const http::Client& client, std::string url,
                                                                        std::string_view accept,
                                                                        std::stop_token token = {},
                                                                        int max_redirects = 5);

}  // namespace tervia::shell::updater
