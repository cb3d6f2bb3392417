#include "base/files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/random.h"
#include "base/text.h"

namespace app_lib::base {

namespace fs = std::filesystem;

namespace {

// open_regular_file, with the stat of the accepted file in `st`.
Result<int> open_regular(const fs::path& path, int flags, mode_t create_mode, struct stat& st) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, create_mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return os_error(errno);
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
    return fail(FileError::not_regular, std::string(kNotRegularFile));
  }
  return fd;
}

Error too_large(std::size_t limit) {
  return fail(FileError::too_large, "larger than " + std::to_string(limit) + " bytes");
}

}  // namespace

FileVersion file_version(const struct stat& st) {
#if defined(__APPLE__)
  const auto& mtime = st.st_mtimespec;
#else
  const auto& mtime = st.st_mtim;
#endif
  return FileVersion{true, st.st_dev, st.st_ino, st.st_size,
                     static_cast<std::int64_t>(mtime.tv_sec) * 1'000'000'000 + mtime.tv_nsec};
}

FileVersion file_version_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FileVersion{};
  return file_version(st);
}

Result<int> open_regular_file(const fs::path& path, int flags, mode_t create_mode) {
  struct stat st {};
  return open_regular(path, flags, create_mode, st);
}

Result<std::string> read_to_end(int fd, std::size_t limit, const std::function<bool()>& wait_readable) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (bytes.size() > limit) return too_large(limit);
    } else if (n == 0) {
      return bytes;
    } else if (errno == EINTR) {
      continue;
    } else if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_readable) {
      if (!wait_readable()) return os_error(EAGAIN);
    } else {
      return os_error(errno);
    }
  }
}

Result<std::string> read_file_bytes(const fs::path& path, std::size_t limit, FileVersion* opened) {
  struct stat st {};
  const auto fd = open_regular(path, O_RDONLY, 0, st);
  if (!fd) return fd.failure();
  if (static_cast<std::size_t>(st.st_size) > limit) {
    ::close(*fd);
    return too_large(limit);
  }
  if (opened) *opened = file_version(st);
  auto bytes = read_to_end(*fd, limit);
  ::close(*fd);
  return bytes;
}

namespace {

fs::path parent_of(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows symbolic links from `path` to the file they finally name (which may not exist
// yet). Relative link targets are taken relative to the link's own folder.
Result<fs::path> final_target(fs::path path) {
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;
      return os_error(errno);
    }
    if (!S_ISLNK(st.st_mode)) return path;
    char link[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
    if (n < 0) return os_error(errno);
    if (static_cast<std::size_t>(n) >= sizeof link) return os_error(ENAMETOOLONG);
    const fs::path target(std::string(link, static_cast<std::size_t>(n)));
    path = target.is_absolute() ? target : parent_of(path) / target;
  }
  return os_error(ELOOP);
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

Status create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    if (is_dir(path)) return {};
    return os_error(EEXIST);
  }
  if (err != ENOENT) return os_error(err);
  const fs::path parent = path.parent_path();
  if (parent.empty() || parent == path || parent == "/") return os_error(err);
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  if (err == EEXIST && is_dir(path)) return {};
  return os_error(err);
}

std::string temporary_prefix(const fs::path& path) {
  return "." + path.filename().string() + ".tmp-";
}

Status write_file_atomically(const fs::path& path, std::string_view bytes, const AtomicWrite& how) {
  fs::path target = path;
  if (how.follow_links) {
    auto followed = final_target(path);
    if (!followed) return fail(followed.error());
    target = std::move(*followed);
  }

  // The file replaced: a link that is not followed is replaced itself, and its target
  // lends the new file nothing.
  struct stat old {};
  const int looked = how.follow_links ? ::stat(target.c_str(), &old) : ::lstat(target.c_str(), &old);
  const bool existed = looked == 0 && S_ISREG(old.st_mode);

  const fs::path folder = parent_of(target);
  const fs::path temp = folder / (temporary_prefix(target) + hex_lower(random_bytes(6)));

  // A new file without a given mode is created with 0666 so that the umask decides, as
  // for any file the user's programs create; otherwise the bits are right from the start.
  const mode_t create_mode = how.mode ? *how.mode : (existed ? 0600 : 0666);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
  if (fd < 0) return os_error(errno);

  auto abandon = [&](int err, bool close_fd) {
    if (close_fd) ::close(fd);
    ::unlink(temp.c_str());
    return os_error(err);
  };

  if (how.mode) {
    // The umask may have narrowed the bits at creation; never widened them.
    if (::fchmod(fd, *how.mode) != 0) return abandon(errno, true);
  } else if (existed) {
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
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno, false);
  // Make the rename itself durable.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace app_lib::base
