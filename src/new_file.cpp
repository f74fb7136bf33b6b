/*
 * Brings finished content under a name in one step: make() creates a randomly named file in the
 * same folder, the caller fills it through fd(), and commit() syncs, closes and renames it. The
 * destructor unlinks whatever made_ still marks as uncommitted. commit() may run once, after a
 * make() that returned 0.
 */
#include "new_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "system_calls.h"

namespace {

// Six random letters; where the kernel has no randomness yet, the clock's.
std::string randomLetters(int attempt) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  if (getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long mixed = static_cast<unsigned long>(now.tv_nsec) * 2654435761UL +
                                static_cast<unsigned long>(getpid()) +
                                static_cast<unsigned long>(attempt);
    std::memcpy(random, &mixed, sizeof random);
  }
  std::string letters;
  // The array's size counts its final NUL, so 62 letters remain: byte 200 gives index 14, 'O'.
  for (const unsigned char r : random) letters += kLetters[r % (sizeof kLetters - 1)];
  return letters;
}

}  // namespace

NewFile::NewFile(const Entry& entry) : folder_(entry.folder), name_(entry.name) {}

NewFile::~NewFile() {
  if (fd_ >= 0) closeFile(fd_);
  if (made_) retryCall([&] { return unlinkat(folder_, own_.c_str(), 0); });
}

int NewFile::make(mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    own_ = "." + name_ + "." + randomLetters(attempt) + ".tmp";
    fd_ = retryCall([&] {
      return openat(folder_, own_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
    });
    made_ = fd_ >= 0;
    if (made_) return 0;
    // Only a taken name is worth new letters; other errors end the attempts.
    if (errno != EEXIST) return failure();
  }
  return EEXIST;
}

Commit NewFile::commit(const struct stat* replacing, int* error) {
  *error = syncFile(fd_);
  const int closed = closeFile(fd_);
  // Cleared before any return, so that the destructor does not close the number again.
  fd_ = -1;
  if (*error == 0) *error = closed;
  if (*error != 0) return Commit::kNotWritten;
  // The last look at the name, right before the rename.
  struct stat now = {};
  if (replacing != nullptr &&
      (retryCall([&] { return fstatat(folder_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW); }) != 0 ||
       !sameFile(now, *replacing))) {
    *error = ESTALE;
    return Commit::kNotRenamed;
  }
  // With no file to replace, the kernel itself refuses a name taken meanwhile, with EEXIST.
  const unsigned flags = replacing != nullptr ? 0 : RENAME_NOREPLACE;
  if (retryCall([&] { return renameat2(folder_, own_.c_str(), folder_, name_.c_str(), flags); }) !=
      0) {
    *error = failure();
    return Commit::kNotRenamed;
  }
  // Cleared before the folder's sync: even if that fails, own_ names nothing left to unlink.
  made_ = false;
  *error = syncFolder(folder_);
  return *error == 0 ? Commit::kDone : Commit::kNotLasting;
}
