/*
 * Drives the minisign command-line tool in child processes. The constructor generates a key pair
 * in a temporary folder and keeps the public file's text; sign then writes the data beside the
 * keys, runs the tool on it and returns the signature file's text. Signing needs the secret key
 * file, so it works only while the object and its folder exist.
 */
#include "support/minisign_keys.hpp"

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

namespace tervia::testing {
namespace {

// Runs the tool with an argument vector (no shell), stdin and output to /dev/null; true on exit code 0.
bool run_tool(std::vector<std::string> args) {
  // The pointers refer into args, which must stay unchanged until execvp has run; the closing null
  // ends the vector.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    FILE* null = std::fopen("/dev/null", "r+");
    if (null) {
      ::dup2(fileno(null), 0);
      ::dup2(fileno(null), 1);
      ::dup2(fileno(null), 2);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait, so EINTR retries; giving up there would leave the child
  // unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

MinisignKeys::MinisignKeys() : dir_(std::make_unique<test::TempDir>()) {
  const auto pub = dir_->path() / "key.pub";
  const auto sec = dir_->path() / "key.sec";
  ok_ = run_tool({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()});
  if (ok_) public_file_ = read_all(pub);
  // A tool that exits with 0 but leaves no readable public key also counts as a failure.
  ok_ = ok_ && !public_file_.empty();
}

std::string MinisignKeys::sign(const std::string& data, bool legacy, const std::string& trusted_comment) const {
  // Shared by all instances and atomic, so repeated or concurrent calls get their own data and
  // signature files.
  static std::atomic<int> counter{0};
  const std::string name = "data" + std::to_string(counter++);
  const auto file = dir_->path() / name;
  const auto sig = dir_->path() / (name + ".minisig");
  test::write_file(file, data);
  std::vector<std::string> args = {"minisign", "-S", "-s", (dir_->path() / "key.sec").string(), "-m", file.string(),
                                   "-x", sig.string(), "-t", trusted_comment};
  if (legacy) args.push_back("-l");
  // A failed run yields an empty string, not an exception.
  if (!run_tool(args)) return {};
  return read_all(sig);
}

std::string MinisignKeys::base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace tervia::testing
