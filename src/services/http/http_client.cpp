/*
 * Performs HTTP exchanges with libcurl, one Transfer per request, and hands the reply out in
 * pieces. Client::send starts a Transfer, pumps it until the final head is in, then moves it into
 * a Response, whose body readers all draw on Transfer::next_chunk. No thread runs in the
 * background: libcurl's callbacks fill the status, headers and pending bytes only while a caller
 * is inside pump, so this state has no lock and needs one thread at a time. The required order is
 * ok, start, wait_head, then next_chunk until it gives none.
 */
#include "services/http/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "utils/charset.hpp"
#include "utils/try.hpp"
#include "utils/url.hpp"

namespace tervia::http {

namespace {

void global_init() {
  static std::once_flag once;
  // libcurl needs its global setup before any handle is made; call_once makes concurrent first
  // callers wait until it has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only, so header names compare the same under any locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Error make_error(Error::Kind kind, std::string message) { return Error{kind, std::move(message)}; }

Error error_from_code(CURLcode code, const char* errbuf) {
  // libcurl's error buffer names the concrete cause; it stays empty when there is none to add, and
  // then the generic text for the code is used.
  std::string detail = (errbuf && *errbuf) ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  // Certificate and TLS setup failures count as Connect along with DNS and TCP ones, because all
  // of them happen before the request is sent.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return make_error(Error::Kind::Connect, "连接失败: " + detail);
    case CURLE_OPERATION_TIMEDOUT:
      return make_error(Error::Kind::Timeout, "操作超时: " + detail);
    default:
      return make_error(Error::Kind::Transfer, "传输失败: " + detail);
  }
}

const Error& cancelled_error() {
  static const Error e{Error::Kind::Cancelled, "请求已取消"};
  return e;
}

}  // namespace

bool is_valid_header_value(std::string_view value) noexcept {
  // Refusing CR and LF keeps a value from ending its line and starting another header. Bytes from
  // 0x80 up pass, as does an empty value.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

bool is_valid_header_name(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating NUL of its list, so a zero byte would pass as a token
    // character without the separate test.
    if (!ok || c == 0) return false;
  }
  return true;
}

// One libcurl transfer on its own multi handle, driven by whichever thread waits on it.
class Transfer {
 public:
  Transfer() : multi_(curl_multi_init()), easy_(curl_easy_init()) {}
  ~Transfer() {
    // The order matters: the easy handle leaves the multi handle before either is cleaned up, and
    // the header list goes last because the easy handle points to it.
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    if (header_list_) curl_slist_free_all(header_list_);
  }
  // libcurl holds `this` and pointers into the members, so the object must stay at one address.
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool ok() const { return multi_ && easy_; }

  // Call once, after ok(). The request is moved into a member first because libcurl reads the body
  // from that memory during the transfer instead of copying it.
  Expected<void, Error> start(Request&& request, const ClientOptions& options) {
    request_ = std::move(request);
    auto url = Url::parse(request_.url);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->host() || url->host()->empty())
      return unexpected(make_error(Error::Kind::Builder, "无效的请求地址"));
    url_ = url->href();
    for (const auto& h : request_.headers) {
      if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value))
        return unexpected(make_error(Error::Kind::Builder, std::string(kInvalidHeaderText)));
      // "Name;" is libcurl's form for a header with an empty value ("Name:" would remove it).
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      // The list copies the string, so the local line may go out of scope.
      header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // A name with nothing after the colon removes that header: libcurl then sends larger bodies at
    // once instead of waiting for "100 Continue".
    header_list_ = curl_slist_append(header_list_, "Expect:");

    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name, in addition to the chain check
    // above.
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (options.total_timeout.count() > 0)
      curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    stall_timeout_ = options.stall_timeout;
    started_ = std::chrono::steady_clock::now();
    last_progress_ = started_;
    // libcurl calls the progress function only when NOPROGRESS is 0, and the stall timeout is
    // enforced nowhere else.
    if (stall_timeout_.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    }

    if (request_.method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else {
      // CUSTOMREQUEST replaces only the method word; CURLOPT_POST is what makes libcurl send a
      // body. A "PUT" therefore travels as a POST with another name.
      if (request_.method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      // With an explicit size the body may contain NUL bytes; otherwise libcurl would measure it
      // with strlen.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.body.data());
    }
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
      return unexpected(make_error(Error::Kind::Builder, "无法创建 HTTP 请求"));
    // Set only after success, so that the destructor never removes a handle that was not added.
    added_ = true;
    return {};
  }

  // Drives the transfer until `ready()` holds or it ends. A fired token wakes the poll.
  template <class Ready>
  Expected<void, Error> pump(const std::stop_token& token, Ready ready) {
    // Bytes already buffered are served without touching the network or looking at the token, and
    // an ended transfer is not driven again.
    if (ready() || done_) return {};
    // Time spent by the reader between two waits is not the peer's stall.
    if (head_complete_) last_progress_ = std::chrono::steady_clock::now();
    // curl_multi_wakeup may be called from another thread, and a wakeup sent before the poll
    // starts makes that poll return at once, so a stop between the check and the poll is not lost.
    // The callback is unregistered on return, before multi_ can be freed.
    std::stop_callback wake(token, [this] { curl_multi_wakeup(multi_); });
    for (;;) {
      if (token.stop_requested()) return unexpected(cancelled_error());
      int running = 0;
      // A failure of the multi handle itself is recorded as an ended transfer, so callers find it
      // through result_ like any other.
      if (curl_multi_perform(multi_, &running) != CURLM_OK) {
        done_ = true;
        result_ = CURLE_FAILED_INIT;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      // The callbacks ran inside curl_multi_perform, so this must be tested before polling, or
      // data in hand could wait up to a second.
      if (ready() || done_) return {};
      // The 1000 ms cap brings control back to libcurl on a silent connection, which lets
      // on_progress notice a stall.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  Expected<void, Error> wait_head(const std::stop_token& token) {
    // pump itself fails only on cancellation; a failed transfer shows in result_. A complete head
    // wins over such a failure, which next_chunk then reports.
    TRY(pump(token, [this] { return head_complete_; }));
    if (head_complete_) return {};
    if (result_ != CURLE_OK) return unexpected(failure());
    return unexpected(make_error(Error::Kind::Transfer, "传输失败: 响应不完整"));
  }

  // Gives everything that arrived since the last call, never an empty piece. Bytes received before
  // a failure are delivered first and the error follows on the next call; after a clean end,
  // further calls keep giving none.
  Expected<std::optional<std::string>, Error> next_chunk(const std::stop_token& token) {
    TRY(pump(token, [this] { return !pending_.empty(); }));
    if (!pending_.empty()) {
      std::string out;
      out.swap(pending_);
      return std::optional<std::string>(std::move(out));
    }
    if (result_ != CURLE_OK) return unexpected(failure());
    return std::optional<std::string>();
  }

  std::uint16_t status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  // Gets one header line per call, not NUL-terminated. Any return value other than the full size
  // would abort the transfer, so lines it cannot use are skipped but still counted.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line opens a new head, so fields of an interim one are dropped. For "HTTP/2 204"
    // the space is at 6 and the length 10 is just enough to read the digits at 7 to 9. An
    // unreadable code stays 0, and the blank line then does not complete the head.
    if (line.rfind("HTTP/", 0) == 0) {
      self->headers_.clear();
      self->status_ = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        unsigned v = 0;
        std::from_chars(line.data() + sp + 1, line.data() + sp + 4, v);
        self->status_ = static_cast<std::uint16_t>(v);
      }
    } else if (line.empty()) {
      // The end of a head; interim (1xx) heads are followed by the real one.
      if (self->status_ >= 200) self->head_complete_ = true;
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        self->headers_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      }
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    self->pending_.append(data, size * count);
    self->received_ += size * count;
    self->last_progress_ = std::chrono::steady_clock::now();
    return size * count;
  }

  // libcurl calls this at least once a second while it is driven; a non-zero answer aborts the transfer.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(self_ptr);
    // Until the head is complete the bound runs from the start, then from the latest body bytes.
    const auto since = self->head_complete_ ? self->last_progress_ : self->started_;
    // With a bound of 3000 ms, 2999 ms of silence goes on and 3000 ms aborts.
    if (std::chrono::steady_clock::now() - since < self->stall_timeout_) return 0;
    self->stalled_ = true;
    return 1;
  }

  Error failure() const {
    // A stall abort reaches libcurl as CURLE_ABORTED_BY_CALLBACK, which error_from_code would call
    // a Transfer error; the flag turns it into a Timeout.
    if (!stalled_ || result_ != CURLE_ABORTED_BY_CALLBACK) return error_from_code(result_, errbuf_);
    const std::string bound = std::to_string(stall_timeout_.count());
    const std::string received = std::to_string(received_);
    return make_error(Error::Kind::Timeout,
                      head_complete_ ? "操作超时: No data received for " + bound + " milliseconds after " +
                                           received + " bytes"
                                     : "操作超时: No response head within " + bound + " milliseconds");
  }

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  bool added_ = false;
  Request request_;
  std::string url_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  bool head_complete_ = false;
  bool done_ = false;
  // Means the outcome only once done_ is set.
  CURLcode result_ = CURLE_OK;
  std::chrono::milliseconds stall_timeout_{0};
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_progress_;
  std::uint64_t received_ = 0;
  bool stalled_ = false;
  std::uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string pending_;
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::~Response() = default;

std::uint16_t Response::status() const noexcept { return transfer_->status(); }

const std::vector<std::pair<std::string, std::string>>& Response::headers() const noexcept {
  return transfer_->headers();
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : transfer_->headers())
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// The whole value must be decimal digits that fit 64 bits: "12a", "-1" and an overflowing number
// all give none.
std::optional<std::uint64_t> Response::content_length() const {
  auto v = header("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

Expected<std::optional<std::string>, Error> Response::next_chunk(std::stop_token token) {
  return transfer_->next_chunk(token);
}

Expected<std::string, Error> Response::bytes(std::stop_token token) {
  std::string out;
  for (;;) {
    auto chunk = TRY(transfer_->next_chunk(token));
    if (!chunk) return out;
    // Moving the first piece spares a copy when the body comes in one. If a later piece fails, the
    // bytes gathered so far are discarded.
    if (out.empty()) out = std::move(*chunk);
    else out += *chunk;
  }
}

Expected<std::string, Error> Response::text(std::stop_token token) {
  const std::string raw = TRY(bytes(token));
  return decode_body_text(raw, header("Content-Type").value_or(""));
}

Expected<BoundedBody, Error> Response::bytes_at_most(std::size_t limit, std::stop_token token) {
  BoundedBody out;
  for (;;) {
    const auto chunk = TRY(transfer_->next_chunk(token));
    if (!chunk) return out;
    const std::string& piece = *chunk;
    // The kept size never exceeds `limit`, so the subtraction cannot wrap. With a limit of 10 and
    // 6 bytes held, a piece of 5 is cut to 4 and marks the body incomplete, while a piece of 4
    // fits and the next read decides. The cut-off remainder is dropped, so a later read would not
    // return it.
    if (piece.size() > limit - out.bytes.size()) {
      out.bytes.append(piece, 0, limit - out.bytes.size());
      out.complete = false;
      return out;
    }
    out.bytes += piece;
  }
}

// The result does not tell whether the text was cut; use bytes_at_most when that matters.
Expected<std::string, Error> Response::text_at_most(std::size_t limit, std::stop_token token) {
  const BoundedBody raw = TRY(bytes_at_most(limit, std::move(token)));
  return decode_body_text(raw.bytes, header("Content-Type").value_or(""));
}

Expected<Client, Error> Client::build(ClientOptions options) {
  global_init();
  if (options.total_timeout.count() < 0 || options.stall_timeout.count() < 0)
    return unexpected(make_error(Error::Kind::Builder, "无效的超时设置"));
  return Client(options);
}

Client Client::with_timeout_or_default(std::chrono::milliseconds total_timeout) {
  return with_options_or_default(ClientOptions{total_timeout});
}

Client Client::with_options_or_default(ClientOptions options) {
  auto built = build(options);
  // Only negative timeouts make build fail, and the fallback client has no timeouts at all.
  return built ? *built : Client();
}

Expected<std::unique_ptr<Response>, Error> Client::send(Request request, std::stop_token token) const {
  // Repeated here because a default-constructed Client never went through build.
  global_init();
  auto transfer = std::make_unique<Transfer>();
  if (!transfer->ok()) return unexpected(make_error(Error::Kind::Builder, "无法创建 HTTP 请求"));
  TRY(transfer->start(std::move(request), options_));
  TRY(transfer->wait_head(token));
  // Ownership moves but the Transfer stays at its heap address, which libcurl's callbacks rely on.
  // On the error paths above, its destructor closes the connection.
  return std::make_unique<Response>(std::move(transfer));
}

}  // namespace tervia::http
