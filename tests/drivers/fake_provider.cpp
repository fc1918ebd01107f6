// A provider for end-to-end runs of the real program: an OpenAI-style server on 127.0.0.1 that streams a
// recognisable translation slowly enough to be replaced mid-stream, lists models and answers speech.
//
//   tervia-fake-provider [--delay-ms N] [--port P]
//
// Prints "PORT <n>" once it listens, then one line per request ("REQUEST <method> <path> <target>" for
// translations, with the target language), so scripts can wait for what the program asked. Ends on
// SIGTERM/SIGINT.
//
// Replies:
//   GET  …/models              {"data":[{"id":"fake-model-a"},{"id":"fake-model-b"},{"id":"fake-tts"}]}
//   POST …/chat/completions    stream:true  → SSE: "[<target>] <text>" in word pieces, N ms apart, [DONE]
//                              stream:false → {"choices":[{"message":{"content":"OK"}}]}; with an "audio"
//                              field, a short silent WAV as choices[0].message.audio.data
// An Authorization header other than "Bearer <key>" (when --key is given) is answered 401. With --key, each
// request is followed by "AUTH ok|denied <path>", and each chat request by "MODEL <model>".
#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

httplib::Server* g_server = nullptr;
std::mutex g_out;

void say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

// The text between <text> and </text> of the translation prompt, and its target language.
std::pair<std::string, std::string> prompt_parts(const std::string& prompt) {
  std::string text = prompt, target;
  auto open = prompt.find("<text>\n");
  auto close = prompt.rfind("\n</text>");
  if (open != std::string::npos && close != std::string::npos && close >= open + 7)
    text = prompt.substr(open + 7, close - open - 7);
  auto to = prompt.find("\" to \"");
  if (to != std::string::npos) {
    auto end = prompt.find('"', to + 6);
    if (end != std::string::npos) target = prompt.substr(to + 6, end - to - 6);
  }
  return {text, target};
}

// Pieces of about one word each, so the page sees many chunks.
std::vector<std::string> pieces(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    cur.push_back(c);
    if (c == ' ' || c == '\n') {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// 0.2 s of 8 kHz mono 16-bit silence.
std::string silent_wav() {
  const std::uint32_t samples = 1600, data = samples * 2;
  std::string w;
  auto u32 = [&](std::uint32_t v) { for (int k = 0; k < 4; ++k) w.push_back(char((v >> (8 * k)) & 0xff)); };
  auto u16 = [&](std::uint16_t v) { for (int k = 0; k < 2; ++k) w.push_back(char((v >> (8 * k)) & 0xff)); };
  w += "RIFF";
  u32(36 + data);
  w += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16);
  w += "data";
  u32(data);
  w.append(data, '\0');
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  int delay_ms = 150;
  int port = 0;
  std::string key;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--delay-ms") delay_ms = std::atoi(argv[i + 1]);
    else if (flag == "--port") port = std::atoi(argv[i + 1]);
    else if (flag == "--key") key = argv[i + 1];
  }

  httplib::Server server;
  g_server = &server;
  std::signal(SIGTERM, [](int) { if (g_server) g_server->stop(); });
  std::signal(SIGINT, [](int) { if (g_server) g_server->stop(); });

  auto authorised = [&](const httplib::Request& req, httplib::Response& res) {
    const bool ok = key.empty() || req.get_header_value("Authorization") == "Bearer " + key;
    if (!key.empty()) say(std::string("AUTH ") + (ok ? "ok " : "denied ") + req.path);
    if (ok) return true;
    res.status = 401;
    res.set_content(R"({"error":{"message":"invalid api key"}})", "application/json");
    return false;
  };

  server.Get(R"(.*/models)", [&](const httplib::Request& req, httplib::Response& res) {
    say("REQUEST GET " + req.path);
    if (!authorised(req, res)) return;
    res.set_content(R"({"object":"list","data":[{"id":"fake-model-a"},{"id":"fake-model-b"},{"id":"fake-tts"}]})",
                    "application/json");
  });

  server.Post(R"(.*/chat/completions)", [&](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      res.status = 400;
      res.set_content(R"({"error":{"message":"bad json"}})", "application/json");
      return;
    }
    std::string prompt;
    if (body.contains("messages") && body["messages"].is_array() && !body["messages"].empty()) {
      const auto& last = body["messages"].back();
      if (last.contains("content") && last["content"].is_string()) prompt = last["content"];
    }
    auto [text, target] = prompt_parts(prompt);
    const bool stream = body.value("stream", false);
    say("REQUEST POST " + req.path + " " + (stream ? target : body.contains("audio") ? "speech" : "test"));
    if (!key.empty()) say("MODEL " + body.value("model", std::string()));
    if (!authorised(req, res)) return;
    if (!stream) {
      json message = {{"role", "assistant"}, {"content", "OK"}};
      if (body.contains("audio")) message["audio"] = {{"data", base64(silent_wav())}, {"id", "fake"}};
      res.set_content(json{{"choices", json::array({json{{"message", message}}})}}.dump(), "application/json");
      return;
    }
    auto parts = pieces("[" + target + "] " + text);
    res.set_chunked_content_provider("text/event-stream", [parts, delay_ms, i = std::size_t{0}](
                                                                std::size_t, httplib::DataSink& sink) mutable {
      if (i < parts.size()) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        json chunk = {{"choices", json::array({json{{"delta", {{"content", parts[i]}}}, {"index", 0}}})}};
        std::string frame = "data: " + chunk.dump() + "\n\n";
        ++i;
        return sink.write(frame.data(), frame.size());
      }
      std::string done = "data: [DONE]\n\n";
      sink.write(done.data(), done.size());
      sink.done();
      return true;
    });
  });

  int bound = port ? (server.bind_to_port("127.0.0.1", port) ? port : -1) : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  say("PORT " + std::to_string(bound));
  server.listen_after_bind();
  return 0;
}
