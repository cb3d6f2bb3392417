#include "enable/file_io.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/random.h"
#include "base/text.h"

namespace app_lib::enable {

std::string join_path(std::string_view base, std::string_view relative) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

FileRead read_file_bytes(const std::string& path) {
  FileRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      out.error = errno;
      out.bytes.clear();
      break;
    }
  }
  ::close(fd);
  return out;
}

namespace {

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Status create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    if (is_directory(path)) return {};
    return base::fail(base::errno_text(EEXIST));
  }
  if (err != ENOENT) return base::fail(base::errno_text(err));
  const std::string parent = parent_of(path);
  if (parent == path || parent == "." || parent == "/") return base::fail(base::errno_text(err));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  if (err == EEXIST && is_directory(path)) return {};
  return base::fail(base::errno_text(err));
}

namespace {

// Follows symbolic links from `path` to the file they finally name (which may not exist
// yet). Relative link targets are taken relative to the link's own folder.
base::Result<std::string> final_target(std::string path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return base::fail(base::errno_text(errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n < 0) return base::fail(base::errno_text(errno));
    if (static_cast<std::size_t>(n) >= sizeof link) return base::fail(base::errno_text(ENAMETOOLONG));
    std::string target(link, static_cast<std::size_t>(n));
    path = target.front() == '/' ? target : join_path(parent_of(path), target);
  }
  return base::fail(base::errno_text(ELOOP));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

base::Status write_file_atomically(const std::string& path, std::string_view bytes) {
  auto target = final_target(path);
  if (!target) return base::fail(target.error());

  struct stat old {};
  const bool existed = ::stat(target->c_str(), &old) == 0;

  const std::string folder = parent_of(*target);
  const std::string name = target->substr(target->find_last_of('/') + 1);
  const std::string temp =
      join_path(folder, "." + name + ".tmp-" + base::hex_lower(base::random_bytes(6)));

  // A new file is created with 0666 so that the umask decides its mode, as for any file
  // the user's programs create; an existing file's bits are copied below.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        existed ? 0600 : 0666);
  if (fd < 0) return base::fail(base::errno_text(errno));

  auto abandon = [&](int err, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlink(temp.c_str());
    return base::fail(base::errno_text(err));
  };

  if (existed) {
    // Changing the owner clears set-id bits, so it comes before the mode. Only a
    // privileged process can give the file away; otherwise the new file is ours.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      [[maybe_unused]] const int ignored = ::fchown(fd, old.st_uid, old.st_gid);
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) return abandon(errno, true);
  }
  if (!write_all(fd, bytes)) return abandon(errno, true);
  if (::fsync(fd) != 0) return abandon(errno, true);
  if (::close(fd) != 0) return abandon(errno, false);
  if (::rename(temp.c_str(), target->c_str()) != 0) return abandon(errno, false);
  return {};
}

std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return text.substr(0, 0);
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace app_lib::enable
