/*
 * Writes an update package into a temporary file next to the program and swaps it into place with
 * a rename. A StagedPackage goes from create through repeated append calls to one install, which
 * closes the file whatever the outcome. The descriptor and the path record what the object still
 * owns: discard releases both, and the destructor calls it, so an object dropped midway removes
 * its file.
 */
#include "shell/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/uuid.hpp"

namespace tervia::shell::updater {
namespace {

std::string system_error_text(int err) { return std::strerror(err); }

// A write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on with
// the rest. On false, errno still holds the cause for the caller's message.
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

}  // namespace

Expected<std::filesystem::path, std::string> running_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return unexpected("cannot find the program's executable: " + system_error_text(errno));
  // readlink adds no terminating NUL, so the length must come from its return value.
  std::string path(buf, static_cast<std::size_t>(n));
  // After an earlier update the running image's file has been replaced.
  const std::string deleted = " (deleted)";
  // Linux appends this suffix to the link's text: "/opt/tool (deleted)" becomes "/opt/tool", the
  // path the new file was renamed to.
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return std::filesystem::path(path);
}

Expected<std::unique_ptr<StagedPackage>, std::string> StagedPackage::create(const std::filesystem::path& target) {
  // Replace the file itself, not a link to it.
  std::error_code ec;
  std::filesystem::path file = std::filesystem::exists(target, ec) ? std::filesystem::canonical(target, ec) : target;
  if (ec) file = target;
  const std::filesystem::path folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();

  // O_EXCL never opens a file (or follows a link) that someone placed under the name beforehand.
  for (int attempt = 0;; ++attempt) {
    // Staging in the target's own folder keeps both names on one filesystem, which rename needs.
    // /opt/tool is staged as /opt/.tool.update- followed by a UUID.
    std::filesystem::path path = folder / ("." + file.filename().string() + ".update-" + new_uuid_v4());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::unique_ptr<StagedPackage>(new StagedPackage(fd, std::move(path), std::move(file)));
    // A name already taken is retried with a new UUID, nine tries in all; another error ends the
    // loop at once.
    if (errno == EEXIST && attempt < 8) continue;
    return unexpected("cannot write the update beside the program: the folder " + folder.string() +
                      " is not writable (" + system_error_text(errno) + ")");
  }
}

StagedPackage::~StagedPackage() { discard(); }

// Resetting both members makes a second call do nothing, which matters because install runs this
// and the destructor runs it again.
void StagedPackage::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Expected<void, std::string> StagedPackage::append(std::string_view bytes) {
  if (fd_ < 0) return unexpected(std::string("the update file is closed"));
  if (!write_all(fd_, bytes))
    return unexpected("cannot write the update to " + path_.string() + ": " + system_error_text(errno));
  size_ += bytes.size();
  return {};
}

Expected<void, std::string> StagedPackage::install(const StagedCheck& check) {
  // Runs on each return below, after the error text has been built from errno, so a failed step
  // also closes and removes the file.
  struct Discard {
    StagedPackage& staged;
    ~Discard() { staged.discard(); }
  } discard_on_exit{*this};
  if (fd_ < 0) return unexpected(std::string("the update file is closed"));
  if (check) {
    if (auto ok = check(fd_); !ok) return unexpected("the written update does not verify: " + ok.error());
  }
  // The file becomes executable only once the check has passed, and before fsync so that the new
  // mode is flushed with the content.
  if (::fchmod(fd_, 0755) != 0) return unexpected("cannot make the update executable: " + system_error_text(errno));
  if (::fsync(fd_) != 0) return unexpected("cannot flush the update to disk: " + system_error_text(errno));
  const int fd = fd_;
  // Given up before close, so that discard cannot close the same number again when close reports
  // an error.
  fd_ = -1;
  if (::close(fd) != 0) return unexpected("cannot close the update file: " + system_error_text(errno));
  if (::rename(path_.c_str(), target_.c_str()) != 0)
    return unexpected("cannot replace " + target_.string() + ": " + system_error_text(errno));
  path_.clear();
  // Make the rename itself durable.
  const std::filesystem::path folder = target_.parent_path().empty() ? std::filesystem::path(".") : target_.parent_path();
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Failure to open or sync the folder is not reported, because the new program is already in
  // place.
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tervia::shell::updater
