#include "in_place.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system_calls.h"

namespace {

bool fitsSizeLimit(std::size_t length) {
  rlimit limit = {};
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         length <= limit.rlim_cur;
}

// Makes room for text in a file of oldSize bytes before any old byte is
// overwritten: reserved where the file system can reserve it, elsewhere
// by writing the part past the old end.
int makeRoom(int fd, const char* text, std::size_t length, off_t oldSize) {
  if (!fitsSizeLimit(length)) return EFBIG;
  if (length == 0) return 0;
  if (retryCall(
          [&] { return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)); }) == 0)
    return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return lastError();
  const std::size_t old = static_cast<std::size_t>(oldSize);
  if (length <= old) return 0;
  return writeAll(fd, text + old, length - old, oldSize);
}

}  // namespace

int overwrite(int fd, const char* text, std::size_t length) {
  struct stat file = {};
  // The other save that the lock waited for may have changed the length.
  if (const int error = statusOf(fd, &file)) return error;
  int error = makeRoom(fd, text, length, file.st_size);
  if (error == 0) error = writeAll(fd, text, length, 0);
  if (error != 0) {
    // What was written past the old end goes again.
    if (static_cast<off_t>(length) > file.st_size)
      retryCall([&] { return ftruncate(fd, file.st_size); });
    return error;
  }
  if (retryCall([&] { return ftruncate(fd, static_cast<off_t>(length)); }) != 0) return lastError();
  return syncFile(fd);
}
