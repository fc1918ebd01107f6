// The updater's shell commands as a page calls them: replies, progress on the caller's channel, bad args.
#include "shell/updater/updater_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/fake_provider_server.hpp"
#include "support/minisign_keys.hpp"
#include "support/temp_dir.hpp"

using namespace tervia;
using namespace tervia::shell::updater;
using tervia::testing::FakeProviderServer;
using tervia::testing::MinisignKeys;
using tervia::testing::ScriptedResponse;

namespace {

// Records the one answer and every channel message, in the order they were given.
struct Page {
  // Held by the channel callback and the responder, which run on the worker thread, and by wait on
  // the test's thread. Tests look at the recorded fields after wait has returned.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ojson> channel;
  std::optional<std::pair<bool, ojson>> answer;
  std::size_t answers = 0;
  // Size of `channel` at the moment of the first answer. If it equals the final size, no message
  // came after the answer.
  std::size_t messages_before_answer = 0;

  // Gives false after ten seconds without an answer, so a command that stays silent fails its test
  // instead of hanging it. The predicate also covers an answer given before the wait began.
  bool wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return answer.has_value(); });
  }
};

class PageResponder final : public shell::Responder {
 public:
  explicit PageResponder(std::shared_ptr<Page> page) : page_(std::move(page)) {}
  void resolve(const ojson& value) override { give(true, value); }
  void reject(const ojson& error) override { give(false, error); }

 private:
  void give(bool ok, const ojson& value) {
    std::lock_guard lock(page_->mu);
    ++page_->answers;
    // The first answer is the one kept, together with the message count at that moment; a later
    // one merely raises `answers`.
    if (!page_->answer) {
      page_->answer = std::make_pair(ok, value);
      page_->messages_before_answer = page_->channel.size();
    }
    page_->cv.notify_all();
  }
  std::shared_ptr<Page> page_;
};

class UpdaterCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tervia::testing::clear_proxy_environment(); }

  void SetUp() override {
    ASSERT_TRUE(keys_.ok());
    // Stands in for the installed program, so an install overwrites a file in the temporary folder
    // and not the running test.
    tervia::test::write_file(dir_.path() / "program", "old");
    UpdaterConfig c;
    c.endpoints = {server_.url("/u/{{target}}/{{arch}}/{{current_version}}")};
    c.pubkey = keys_.public_key_base64();
    c.current_version = "1.4.1";
    c.executable = dir_.path() / "program";
    updater_ = std::make_shared<Updater>(c);
  }

  ~UpdaterCommandsTest() override {
    // The join comes before the members are destroyed, so a task still at work keeps its server
    // and folder. Destroying a thread that was not joined would end the whole process.
    for (auto& t : threads_) t.join();
  }

  // Calls a command as a page would; the work runs on a thread of its own.
  std::shared_ptr<Page> call(std::string_view name, const ojson& args, bool with_channel = true) {
    auto page = std::make_shared<Page>();
    ChannelSender send;
    if (with_channel) {
      // The callback owns a share of the page, so the page lives as long as anything can still
      // send to it.
      send = [page](const ojson& message) {
        std::lock_guard lock(page->mu);
        page->channel.push_back(message);
      };
    }
    TaskExecutor execute = [this](std::function<void()> task) {
      threads_.emplace_back(std::move(task));
      return true;
    };
    // Tells whether the name was one of the updater's commands, not whether the command succeeded.
    // Success or failure comes through the responder.
    handled_ = run_updater_command(updater_, name, args, send, std::make_shared<PageResponder>(page), execute);
    return page;
  }

  MinisignKeys keys_;
  FakeProviderServer server_;
  tervia::test::TempDir dir_;
  std::shared_ptr<Updater> updater_;
  std::vector<std::thread> threads_;
  bool handled_ = false;
};

TEST_F(UpdaterCommandsTest, CheckAnswersNullOrTheUpdate) {
  ScriptedResponse none;
  none.status = 204;
  none.framing = ScriptedResponse::Framing::ContentLength;
  // Replies are queued before the call, because the worker thread may ask the server at once.
  server_.enqueue(none);
  auto page = call("plugin:updater|check", ojson::object());
  ASSERT_TRUE(handled_);
  ASSERT_TRUE(page->wait());
  EXPECT_TRUE(page->answer->first);
  EXPECT_TRUE(page->answer->second.is_null());

  // The signature was not made with keys_, yet the check resolves: verification belongs to the
  // download, not to the check.
  server_.enqueue(ScriptedResponse::json(
      200, R"({"version":"1.5.0","url":")" + server_.url("/p") + R"(","signature":"c2ln"})"));
  page = call("plugin:updater|check", ojson::object());
  ASSERT_TRUE(page->wait());
  ASSERT_TRUE(page->answer->first) << page->answer->second;
  const ojson& update = page->answer->second;
  // The id is read back from the answer because its value is not fixed in advance. Comparing the
  // whole text also pins the key order and the nulls for the missing notes and date.
  EXPECT_EQ(dump_json(update), R"({"version":"1.5.0","body":null,"date":null,"id":)" +
                                   std::to_string(update["id"].get<std::uint64_t>()) + "}");
  // A check was given a channel but sends nothing on it.
  EXPECT_TRUE(page->channel.empty());

  server_.enqueue(ScriptedResponse::json(500, "{}"));
  page = call("plugin:updater|check", ojson::object());
  ASSERT_TRUE(page->wait());
  EXPECT_FALSE(page->answer->first);
  // The page gets the fixed text with the cause after it.
  EXPECT_EQ(page->answer->second,
            ojson(std::string(kNoValidReleaseText) + ": the update server answered with status 500"));
}

TEST_F(UpdaterCommandsTest, DownloadAndInstallReportsProgressBeforeItsAnswer) {
  const std::string package(40000, 'n');
  // The signature covers the 40000 bytes that the server sends later, in two pieces.
  server_.enqueue(ScriptedResponse::json(200, dump_json(ojson{{"version", "2.0.0"},
                                                              {"notes", "new"},
                                                              {"url", server_.url("/p")},
                                                              {"signature", MinisignKeys::base64(keys_.sign(package))}})));
  auto checked = call("plugin:updater|check", ojson::object());
  ASSERT_TRUE(checked->wait());
  ASSERT_TRUE(checked->answer->first) << checked->answer->second;
  const ojson id = checked->answer->second["id"];

  ScriptedResponse reply;
  reply.chunks = {package.substr(0, 10000), package.substr(10000)};
  reply.framing = ScriptedResponse::Framing::ContentLength;
  server_.enqueue(reply);
  // The page may hand the id back as a number or as its text.
  auto page = call("plugin:updater|download_and_install", ojson{{"id", dump_json(id)}});
  ASSERT_TRUE(page->wait());
  ASSERT_TRUE(page->answer->first) << page->answer->second;
  EXPECT_TRUE(page->answer->second.is_null());
  // Nothing was sent after the answer, so a page can treat the answer as the end of the progress.
  ASSERT_EQ(page->messages_before_answer, page->channel.size());
  // One Started, at least one Progress and one Finished. How the bytes are split over Progress
  // messages is left open; just their sum is checked.
  ASSERT_GE(page->channel.size(), 3u);
  EXPECT_EQ(dump_json(page->channel.front()), R"({"event":"Started","data":{"contentLength":40000}})");
  EXPECT_EQ(dump_json(page->channel.back()), R"({"event":"Finished"})");
  std::uint64_t total = 0;
  // Skips the first and last message, which are Started and Finished. Writing i + 1 < size instead
  // of i < size - 1 avoids an unsigned wrap on an empty channel.
  for (std::size_t i = 1; i + 1 < page->channel.size(); ++i) {
    EXPECT_EQ(page->channel[i]["event"], "Progress");
    total += page->channel[i]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(total, package.size());
  std::ifstream in(dir_.path() / "program");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), package);
}

TEST_F(UpdaterCommandsTest, ChunkedDownloadStartsWithoutALength) {
  const std::string package(5000, 'c');
  server_.enqueue(ScriptedResponse::json(200, dump_json(ojson{{"version", "1.4.2"},
                                                              {"url", server_.url("/p")},
                                                              {"signature", MinisignKeys::base64(keys_.sign(package))}})));
  auto checked = call("plugin:updater|check", ojson::object());
  ASSERT_TRUE(checked->wait());
  ASSERT_TRUE(checked->answer->first);
  ScriptedResponse reply;
  reply.chunks = {package.substr(0, 1000), package.substr(1000)};
  // Chunked framing carries no Content-Length, so the total is unknown when the download starts
  // and the page gets null.
  reply.framing = ScriptedResponse::Framing::Chunked;
  server_.enqueue(reply);
  auto page = call("plugin:updater|download", ojson{{"id", checked->answer->second["id"]}});
  ASSERT_TRUE(page->wait());
  ASSERT_TRUE(page->answer->first) << page->answer->second;
  ASSERT_FALSE(page->channel.empty());
  EXPECT_EQ(dump_json(page->channel.front()), R"({"event":"Started","data":{"contentLength":null}})");

  // Install without a channel: nothing is sent, the package is installed.
  auto installed = call("plugin:updater|install", ojson{{"id", checked->answer->second["id"]}}, false);
  ASSERT_TRUE(installed->wait());
  EXPECT_TRUE(installed->answer->first) << installed->answer->second;
}

TEST_F(UpdaterCommandsTest, BadArgumentsAndOtherNames) {
  // In turn: no id, a negative one, text that is no number, a fraction and null. The command is
  // recognised each time, so handled_ is true and the refusal arrives as a rejected answer.
  for (const ojson& args : {ojson::object(), ojson{{"id", -1}}, ojson{{"id", "abc"}}, ojson{{"id", 1.5}},
                            ojson{{"id", nullptr}}}) {
    auto page = call("plugin:updater|download_and_install", args);
    ASSERT_TRUE(handled_);
    ASSERT_TRUE(page->wait());
    EXPECT_FALSE(page->answer->first);
    EXPECT_EQ(page->answer->second, "invalid args `id` for command `download_and_install`") << args;
  }
  // 77 is a well-formed id, so it passes the argument check and is refused by the updater, which
  // has offered no update yet.
  auto unknown = call("plugin:updater|install", ojson{{"id", 77}});
  ASSERT_TRUE(unknown->wait());
  EXPECT_FALSE(unknown->answer->first);
  EXPECT_NE(unknown->answer->second.get<std::string>().find("unknown update 77"), std::string::npos);

  // Near misses: a longer command, another plugin, a missing prefix and an empty command. They are
  // left unhandled and unanswered, so another handler could take them.
  for (const char* name : {"plugin:updater|checkx", "plugin:process|restart", "check", "plugin:updater|"}) {
    auto page = call(name, ojson::object());
    EXPECT_FALSE(handled_) << name;
    EXPECT_FALSE(page->answer) << name;
  }
  // Bad ids are turned down before any request is made.
  EXPECT_EQ(server_.request_count(), 0u);
}

}  // namespace
