#include "shell/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tervia::shell::updater {
namespace {

std::string system_error_text(int err) { return std::strerror(err); }

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool read_back(int fd, std::size_t expected, std::string& out) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  out.resize(expected + 1);  // one byte more shows a file longer than written
  std::size_t have = 0;
  while (have < out.size()) {
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return true;
}

// Removes the temporary file unless released.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void release() { path_.clear(); }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Expected<std::filesystem::path, std::string> running_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return unexpected("cannot find the program's executable: " + system_error_text(errno));
  std::string path(buf, static_cast<std::size_t>(n));
  // After an earlier update the running image's file has been replaced.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return std::filesystem::path(path);
}

Expected<void, std::string> install_executable(const std::filesystem::path& target, std::string_view bytes,
                                               const WrittenCheck& check) {
  // Replace the file itself, not a link to it.
  std::error_code ec;
  std::filesystem::path file = std::filesystem::exists(target, ec) ? std::filesystem::canonical(target, ec) : target;
  if (ec) file = target;
  const std::filesystem::path folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();

  std::string pattern = (folder / ("." + file.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    return unexpected("cannot write the update beside the program: the folder " + folder.string() +
                      " is not writable (" + system_error_text(errno) + ")");
  }
  TempFile temp(fd, pattern);

  if (!write_all(temp.fd(), bytes))
    return unexpected("cannot write the update to " + temp.path() + ": " + system_error_text(errno));
  std::string written;
  if (!read_back(temp.fd(), bytes.size(), written))
    return unexpected("cannot read back the update from " + temp.path() + ": " + system_error_text(errno));
  if (check) {
    if (auto ok = check(written); !ok) return unexpected("the written update does not verify: " + ok.error());
  } else if (written != bytes) {
    return unexpected(std::string("the written update differs from the downloaded one"));
  }
  if (::fchmod(temp.fd(), 0755) != 0)
    return unexpected("cannot make the update executable: " + system_error_text(errno));
  if (::fsync(temp.fd()) != 0) return unexpected("cannot flush the update to disk: " + system_error_text(errno));
  if (!temp.close()) return unexpected("cannot close the update file: " + system_error_text(errno));
  if (::rename(temp.path().c_str(), file.c_str()) != 0)
    return unexpected("cannot replace " + file.string() + ": " + system_error_text(errno));
  temp.release();
  // Make the rename itself durable.
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tervia::shell::updater
