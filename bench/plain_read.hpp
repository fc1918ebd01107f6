#pragma once
// The baseline of the streaming benchmarks: a plain libcurl read of one streamed reply, doing nothing with
// the bytes but counting the SSE frames (blank-line ends) as they arrive and noting when each arrived.
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace tervia::bench {

struct PlainRead {
  std::size_t bytes = 0;
  std::size_t frames = 0;
  std::vector<std::chrono::steady_clock::time_point> arrived;  // per frame, when `record` is set
};

namespace plain_detail {

struct Sink {
  PlainRead* out;
  bool record;
  char last = 0;
};

inline std::size_t on_body(char* data, std::size_t size, std::size_t count, void* p) {
  auto* sink = static_cast<Sink*>(p);
  const std::size_t n = size * count;
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] == '\n' && sink->last == '\n') {
      if (sink->record) sink->out->arrived.push_back(now);
      ++sink->out->frames;
    }
    sink->last = data[i];
  }
  sink->out->bytes += n;
  return n;
}

}  // namespace plain_detail

// One POST of `body` to `url`, read to its end.
inline PlainRead plain_curl_read(const std::string& url, const std::string& body, bool record = false) {
  PlainRead out;
  if (record) out.arrived.reserve(16384);
  plain_detail::Sink sink{&out, record};
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &plain_detail::on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  if (curl_easy_perform(easy) != CURLE_OK) std::abort();
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return out;
}

}  // namespace tervia::bench
