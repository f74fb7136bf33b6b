#include "new_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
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
  for (const unsigned char r : random) letters += kLetters[r % (sizeof kLetters - 1)];
  return letters;
}

// Random names tried before a save gives up making a new file beside a name.
constexpr int kAttempts = 100;

}  // namespace

NewFile::NewFile(const Entry& entry) : entry_(entry) { own_.folder = entry.folder; }

NewFile::~NewFile() {
  if (fd_ >= 0) closeFile(fd_);
  if (!made_) return;
  // A file made under the name goes only where the name still leads to it:
  // another save may have put its own file there meanwhile.
  if (own_.name == entry_.name && lookAgain(own_, &status_) != NameNow::kAsItWas) return;
  retryCall([&] { return unlinkat(own_.folder, own_.name.c_str(), 0); });
}

Made NewFile::makeBeside(mode_t mode) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    own_.name = "." + entry_.name + "." + randomLetters(attempt) + ".tmp";
    fd_ = retryCall([&] {
      return openat(own_.folder, own_.name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    made_ = fd_ >= 0;
    if (made_) return Made::kMade;
    if (errno != EEXIST) return Made::kNotMade;
  }
  return Made::kNotMade;
}

Made NewFile::makeUnderName(mode_t mode) {
  own_.name = entry_.name;
  fd_ = retryCall([&] {
    return openat(own_.folder, own_.name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  });
  if (fd_ < 0) return errno == EEXIST ? Made::kNameTaken : Made::kNotMade;
  made_ = statusOf(fd_, &status_) == 0;
  if (!made_) return Made::kNotMade;
  // The file is under its name from now on, where another save may find
  // and lock it first; it is then that save's to write, and left to it.
  if (lockFile(fd_, Lock::kTake)) return Made::kMade;
  made_ = false;
  return Made::kNameTaken;
}

Fill NewFile::fill(const char* text, std::size_t length) {
  const int error = writeAll(fd_, text, length, -1);
  if (error == 0) return Fill::kFilled;
  return error == ENOSPC || error == EDQUOT ? Fill::kNoRoom : Fill::kNotFilled;
}

Commit NewFile::commit(const Replacing* replacing) {
  const int synced = syncFile(fd_);
  const int closed = closeFile(fd_);
  fd_ = -1;
  if (synced != 0 || closed != 0) return Commit::kNotWritten;
  if (own_.name != entry_.name) {
    const Commit renamed = rename(replacing);
    if (renamed != Commit::kDone) return renamed;
  } else {
    switch (lookAgain(own_, &status_)) {
      case NameNow::kAsItWas:
        break;
      case NameNow::kChanged:
        made_ = false;
        return Commit::kNameChanged;
      case NameNow::kUnknown:
        return Commit::kCannotTell;
    }
  }
  made_ = false;
  return syncFolder(own_.folder) == 0 ? Commit::kDone : Commit::kNotLasting;
}

namespace {

// Whether the file at entry's name is the one replacing names, or one like
// it.
bool holdsReplaced(const Entry& entry, const Replacing& replacing) {
  struct stat status = {};
  if (retryCall([&] {
        return fstatat(entry.folder, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW);
      }) != 0)
    return false;
  if (sameFile(status, replacing.status)) return true;
  if (!S_ISREG(status.st_mode) || status.st_nlink != 1) return false;
  // Opened as the save opens what it replaces: one the saver may not write
  // is no such file.
  const int fd = retryCall([&] {
    return openat(entry.folder, entry.name.c_str(),
                  O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  });
  if (fd < 0) return false;
  struct stat opened = {};
  KeptAttributes kept;
  const bool like = statusOf(fd, &opened) == 0 && sameFile(opened, status) &&
                    readKeptAttributes(fd, &kept) == 0 && kept == replacing.kept;
  closeFile(fd);
  return like;
}

}  // namespace

Commit NewFile::rename(const Replacing* replacing) {
  const auto renameTo = [&](unsigned flags) {
    return retryCall([&] {
      return renameat2(own_.folder, own_.name.c_str(), entry_.folder, entry_.name.c_str(), flags);
    });
  };
  if (replacing == nullptr)
    return renameTo(RENAME_NOREPLACE) == 0 ? Commit::kDone : afterFailedRename(nullptr);
  if (renameTo(RENAME_EXCHANGE) == 0) return settleExchange(*replacing);
  // A file system that cannot exchange, or not these two: the last look at
  // the name, right before a plain rename.
  switch (lookAgain(entry_, &replacing->status)) {
    case NameNow::kAsItWas:
      break;
    case NameNow::kChanged:
      return Commit::kNameChanged;
    case NameNow::kUnknown:
      return Commit::kCannotTell;
  }
  return renameTo(0) == 0 ? Commit::kDone : afterFailedRename(replacing);
}

Commit NewFile::settleExchange(const Replacing& replacing) {
  // The new file is at the name now, and what the name held at its own.
  if (holdsReplaced(own_, replacing))
    return retryCall([&] { return unlinkat(own_.folder, own_.name.c_str(), 0); }) == 0
               ? Commit::kDone
               : Commit::kNotLasting;
  // Something else took the name meanwhile: it goes back.
  if (retryCall([&] {
        return renameat2(own_.folder, own_.name.c_str(), entry_.folder, entry_.name.c_str(),
                         RENAME_EXCHANGE);
      }) == 0)
    return Commit::kNameChanged;
  // It sits under the new file's own name, to be left alone.
  made_ = false;
  return Commit::kCannotTell;
}

Commit NewFile::afterFailedRename(const Replacing* replacing) const {
  // A rename that failed may have changed the name all the same: a FUSE
  // file system moves an open file aside before it renames onto its name,
  // which only the folder's listing then shows.
  NameNow now = lookAgain(entry_, replacing != nullptr ? &replacing->status : nullptr);
  if (now == NameNow::kAsItWas && replacing != nullptr && !folderListsName(entry_))
    now = NameNow::kChanged;
  switch (now) {
    case NameNow::kAsItWas:
      return Commit::kNotRenamed;
    case NameNow::kChanged:
      return replacing != nullptr ? Commit::kNameChanged : Commit::kNameTaken;
    case NameNow::kUnknown:
      break;
  }
  return Commit::kCannotTell;
}
