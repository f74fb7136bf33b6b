#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

namespace {

bool writeAll(int fd, const char* text, std::size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes over the file itself, as the only way that keeps what its name
// means; a regular file is synced, anything else cannot be.
Replace writeInPlace(const char* path, const char* text, std::size_t length) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return Replace::kCannotOpen;
  struct stat file = {};
  bool written = writeAll(fd, text, length);
  if (written && fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) written = fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  return written ? Replace::kDone : Replace::kCannotWrite;
}

// The folder part of a path, with its final slash; empty for a bare name.
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// The permission bits a new file gets from the umask.
mode_t newFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Makes a renamed file's folder entry last; a folder that cannot be opened
// or synced (some file systems refuse) leaves the rename as it is.
bool syncFolder(const std::string& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool synced = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return synced;
}

// Fills an open new file with text, with the old file's mode and owner or a
// new file's mode, and closes it; false when any step fails.
bool fillNewFile(int fd, const struct stat* old, const char* text, std::size_t length) {
  bool done = true;
  if (old != nullptr) {
    // Only a privileged process may give a file away; without the privilege
    // the new file stays the user's own.
    if (fchown(fd, old->st_uid, old->st_gid) != 0 && errno != EPERM) done = false;
    done = done && fchmod(fd, old->st_mode & 07777) == 0;
  } else {
    done = fchmod(fd, newFileMode()) == 0;
  }
  done = done && writeAll(fd, text, length) && fsync(fd) == 0;
  if (close(fd) != 0) done = false;
  return done;
}

// Writes text into a new file beside target and renames it over target.
// old is the file it replaces, or null when there is none yet; path is the
// name as given, which is written in place when its folder admits no new file.
Replace writeBeside(const std::string& target, const struct stat* old, const char* path,
                    const char* text, std::size_t length) {
  const std::string folder = folderOf(target);
  std::string temp = folder + "." + target.substr(folder.size()) + ".XXXXXX.tmp";

  // A signal that would end the run waits until the new file is renamed or
  // removed, so that no stray new file is left behind.
  sigset_t ending;
  sigset_t before;
  sigemptyset(&ending);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&ending, signal);
  sigprocmask(SIG_BLOCK, &ending, &before);

  Replace result = Replace::kDone;
  const int fd = mkstemps(temp.data(), 4);
  if (fd < 0) {
    const bool folderLocked = errno == EACCES || errno == EPERM;
    if (old == nullptr)
      result = Replace::kCannotOpen;
    else
      result = folderLocked ? writeInPlace(path, text, length) : Replace::kCannotWrite;
  } else if (!fillNewFile(fd, old, text, length) || rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    result = Replace::kCannotWrite;
  } else if (!syncFolder(folder)) {
    result = Replace::kCannotWrite;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return result;
}

}  // namespace

Replace replaceFile(const char* path, const char* text, std::size_t length) {
  struct stat old = {};
  if (stat(path, &old) != 0) {
    if (errno != ENOENT) return Replace::kCannotOpen;
    // A symbolic link to nothing yet: the file it names is made in place.
    struct stat link = {};
    if (lstat(path, &link) == 0) return writeInPlace(path, text, length);
    return writeBeside(path, nullptr, path, text, length);
  }
  if (!S_ISREG(old.st_mode) || old.st_nlink > 1) return writeInPlace(path, text, length);

  // Write protection is how people keep a file from being overwritten: a
  // file the user may not write is refused, though its folder would allow a
  // rename over it. Opening it without truncation changes nothing.
  const int probe = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (probe < 0) return Replace::kCannotOpen;
  close(probe);

  // Through symbolic links to the file they name, which is replaced beside it.
  char* real = realpath(path, nullptr);
  const std::string target = real != nullptr ? real : path;
  std::free(real);
  return writeBeside(target, &old, path, text, length);
}
