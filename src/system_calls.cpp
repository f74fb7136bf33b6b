/*
 * Wraps descriptor calls, repeating interrupted ones except close; those returning an error number
 * read errno before a later call can change it.
 */
#include "system_calls.h"

#include <fcntl.h>
#include <unistd.h>

int lastError() { return errno != 0 ? errno : EIO; }

// Not retried on EINTR: the number may already belong to a newly opened file, which a second close
// would shut.
int closeFile(int fd) { return close(fd) == 0 || errno == EINTR ? 0 : lastError(); }

int writeAll(int fd, const char* text, std::size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t n = retryCall(
        [&] { return offset < 0 ? write(fd, text, length) : pwrite(fd, text, length, offset); });
    if (n < 0) return lastError();
    if (n == 0) return EIO;
    text += n;
    length -= static_cast<std::size_t>(n);
    // If 3 of 10 bytes go out at offset 0, the other 7 go to offset 3; a negative offset stays as
    // it is.
    if (offset >= 0) offset += n;
  }
  return 0;
}

int syncFile(int fd) {
  return retryCall([&] { return fsync(fd); }) == 0 ? 0 : lastError();
}

int statusOf(int fd, struct stat* status) {
  return retryCall([&] { return fstat(fd, status); }) == 0 ? 0 : lastError();
}

int openFolderItself(int folder) {
  return retryCall([&] { return openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

int syncFolder(int folder) {
  const int fd = openFolderItself(folder);
  if (fd < 0) return 0;
  const int error = syncFile(fd);
  closeFile(fd);
  return error == EINVAL ? 0 : error;
}

bool lockFile(int fd, Lock how) {
  // The zeroed l_start and l_len cover the file to its end, however far it grows.
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const int command = how == Lock::kWait ? F_SETLKW : F_SETLK;
  return retryCall([&] { return fcntl(fd, command, &lock); }) == 0 ||
         (errno != EAGAIN && errno != EACCES);
}

bool sameFile(const struct stat& one, const struct stat& other) {
  // Inode numbers are unique only within one device.
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}
