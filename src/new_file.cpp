#include "new_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

// Random names tried before a save gives up making a new file beside a name.
constexpr int kAttempts = 100;

// What the new file's own name adds to the name: ".", ".XXXXXX.tmp".
constexpr std::size_t kOwnNameExtra = 12;

// Times a commit takes the name afresh where other saves keep changing
// what it holds, before it gives up.
constexpr int kTakes = 8;

// Looks at what a name holds where other saves keep replacing it between
// the look and the opening (forty at once replace it that often), before
// the look gives up telling; after the first few, each waits a moment, as
// a rename that is replacing the file can take a while to finish (a busy
// journal), and until then the name shows the old file with no links.
constexpr int kLooks = 100;
constexpr int kQuickLooks = 8;
constexpr long kLookPauseNs = 1000000;

// The part of name that leaves room for the rest of the new file's own
// name in a folder whose file system takes names of at most max bytes.
std::string roomyPart(const std::string& name, long max) {
  const std::size_t limit = max > 0 ? static_cast<std::size_t>(max) : NAME_MAX;
  return name.substr(0, limit > kOwnNameExtra ? limit - kOwnNameExtra : 1);
}

}  // namespace

NameHolds Replacing::at(int folder, const std::string& name) const {
  // A name that other saves keep replacing may lead elsewhere by the time
  // its file is opened: it is looked at again.
  for (int look = 0; look < kLooks; ++look) {
    if (look >= kQuickLooks) {
      const timespec pause = {0, kLookPauseNs};
      nanosleep(&pause, nullptr);
    }
    struct stat found = {};
    if (retryCall([&] { return fstatat(folder, name.c_str(), &found, AT_SYMLINK_NOFOLLOW); }) != 0)
      return errno == ENOENT ? NameHolds::kNothing : NameHolds::kCannotTell;
    if (found.st_nlink == 0) continue;  // found as another rename replaced it
    if (opened && sameFile(found, status)) return NameHolds::kReplaceable;
    if (!S_ISREG(found.st_mode) || found.st_nlink != 1) return NameHolds::kOther;
    // Opened as the save opens what it replaces: one the saver may not
    // write is no such file.
    const int fd = retryCall([&] {
      return openat(folder, name.c_str(),
                    O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    });
    if (fd < 0 && errno == ENOENT) continue;
    if (fd < 0) return errno == EIO ? NameHolds::kCannotTell : NameHolds::kOther;
    struct stat seen = {};
    KeptAttributes itsKept;
    const bool read = statusOf(fd, &seen) == 0 && readKeptAttributes(fd, &itsKept) == 0;
    closeFile(fd);
    if (!read) return NameHolds::kCannotTell;
    if (sameFile(seen, found)) return itsKept == kept ? NameHolds::kReplaceable : NameHolds::kOther;
  }
  return NameHolds::kCannotTell;
}

NewFile::NewFile(const Entry& entry) : entry_(entry) { own_.folder = entry.folder; }

NewFile::~NewFile() {
  if (fd_ >= 0) closeFile(fd_);
  // A name is removed only while it holds this file: another program may
  // have put its own there meanwhile. A look that fails shows no such thing.
  switch (state_) {
    case NewState::kBeside:
      if (lookAgain(own_, &status_) != NameNow::kChanged) removeName(own_.name);
      break;
    case NewState::kUnderName:
      if (lookAgain(entry_, &status_) != NameNow::kChanged) removeName(entry_.name);
      break;
    case NewState::kNone:
    case NewState::kExchanged:
    case NewState::kCommitted:
      break;
  }
}

int NewFile::removeName(const std::string& name) const {
  return retryCall([&] { return unlinkat(entry_.folder, name.c_str(), 0); });
}

int NewFile::renameTo(unsigned flags) const {
  return retryCall([&] {
    return renameat2(entry_.folder, own_.name.c_str(), entry_.folder, entry_.name.c_str(), flags);
  });
}

Made NewFile::makeBeside(mode_t mode) {
  const std::string name = roomyPart(entry_.name, fpathconf(entry_.folder, _PC_NAME_MAX));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    own_.name = "." + name + "." + randomLetters(attempt) + ".tmp";
    fd_ = retryCall([&] {
      return openat(entry_.folder, own_.name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    });
    if (fd_ >= 0) break;
    if (errno != EEXIST) return Made::kNotMade;
  }
  if (fd_ < 0) return Made::kNotMade;
  if (statusOf(fd_, &status_) == 0) {
    state_ = NewState::kBeside;
    return Made::kMade;
  }
  // Nothing could tell it by its status later: it goes at once.
  closeFile(fd_);
  fd_ = -1;
  removeName(own_.name);
  return Made::kNotMade;
}

Made NewFile::makeUnderName(mode_t mode) {
  own_.name = entry_.name;
  fd_ = retryCall([&] {
    return openat(entry_.folder, entry_.name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  });
  if (fd_ < 0) return errno == EEXIST ? Made::kNameTaken : Made::kNotMade;
  if (statusOf(fd_, &status_) != 0) {
    // Nothing shows that another program has it: it goes before the save
    // reports.
    closeFile(fd_);
    fd_ = -1;
    removeName(entry_.name);
    return Made::kNotMade;
  }
  state_ = NewState::kUnderName;
  // The file is under its name from now on, where another save may find
  // and lock it first; it is then that save's to write, and left to it.
  if (lockFile(fd_, Lock::kTake)) return Made::kMade;
  state_ = NewState::kNone;
  return Made::kNameTaken;
}

Fill NewFile::fill(const char* text, std::size_t length) {
  const int error = writeAll(fd_, text, length, -1);
  if (error == 0) return Fill::kFilled;
  return error == ENOSPC || error == EDQUOT ? Fill::kNoRoom : Fill::kNotFilled;
}

bool NewFile::syncAndClose() {
  const int synced = syncFile(fd_);
  const int closed = closeFile(fd_);
  fd_ = -1;
  return synced == 0 && closed == 0;
}

Commit NewFile::commitNew() {
  if (state_ == NewState::kUnderName) {
    if (!syncAndClose()) return Commit::kNotWritten;
    switch (lookAgain(entry_, &status_)) {
      case NameNow::kAsItWas:
        return finish(Commit::kDone);
      case NameNow::kChanged:
        state_ = NewState::kNone;  // the name has left it; what is there is not this save's
        return Commit::kNameMovedOn;
      case NameNow::kUnknown:
        break;
    }
    return Commit::kCannotTell;
  }
  // Another save of this new name made its file as this one was made.
  Replacing replacing;
  if (readKeptAttributes(fd_, &replacing.kept) != 0 || !syncAndClose()) return Commit::kNotWritten;
  return takeName(replacing);
}

Commit NewFile::commitOver(const Replacing& replacing) {
  if (!syncAndClose()) return Commit::kNotWritten;
  return takeName(replacing);
}

Commit NewFile::takeName(const Replacing& replacing) {
  bool exchanges = true;
  for (int take = 0; take < kTakes; ++take) {
    switch (replacing.at(entry_.folder, entry_.name)) {
      case NameHolds::kNothing:
        if (renameTo(RENAME_NOREPLACE) == 0) return finish(Commit::kDone);
        if (errno == EEXIST) continue;  // made again meanwhile
        break;
      case NameHolds::kReplaceable:
        if (exchanges) {
          if (renameTo(RENAME_EXCHANGE) == 0) return settleExchange(replacing);
          if (errno == ENOENT) continue;  // removed meanwhile
          // The file system cannot exchange these two names (NFS, SMB and
          // many FUSE file systems exchange none): the look above was the
          // last before a plain rename.
          exchanges = false;
        }
        if (renameTo(0) == 0) return finish(Commit::kDone);
        break;
      case NameHolds::kOther:
        return Commit::kNameMovedOn;
      case NameHolds::kCannotTell:
        return Commit::kCannotTell;
    }
    // The rename failed: where the name is as it was, another route may
    // save; where it changed, it is looked at afresh.
    switch (afterFailedRename(replacing)) {
      case NameNow::kAsItWas:
        return Commit::kNotRenamed;
      case NameNow::kChanged:
        break;
      case NameNow::kUnknown:
        return Commit::kCannotTell;
    }
  }
  return Commit::kNameMovedOn;
}

NameNow NewFile::afterFailedRename(const Replacing& replacing) const {
  if (!replacing.opened) return lookAgain(entry_, nullptr);
  // A rename that failed may have changed the name all the same: a FUSE
  // file system moves an open file aside before it renames onto its name,
  // which only the folder's listing then shows.
  const NameNow now = lookAgain(entry_, &replacing.status);
  if (now != NameNow::kAsItWas) return now;
  switch (listsName(entry_)) {
    case Listed::kYes:
      return NameNow::kAsItWas;
    case Listed::kNo:
      return NameNow::kChanged;
    case Listed::kCannotTell:
      break;
  }
  return NameNow::kUnknown;
}

Commit NewFile::settleExchange(const Replacing& replacing) {
  // The new file is at the name now, and what the name held under its own.
  state_ = NewState::kExchanged;
  const NameHolds cameBack = replacing.at(entry_.folder, own_.name);
  switch (cameBack) {
    case NameHolds::kReplaceable:
      return finish(removeName(own_.name) == 0 ? Commit::kDone : Commit::kOldLeft);
    case NameHolds::kNothing:  // removed by another program meanwhile
      return finish(Commit::kDone);
    case NameHolds::kOther:
    case NameHolds::kCannotTell:
      break;
  }
  // Not this save's to replace: it goes back to the name, and the new file
  // to its own name, to be dropped there while it holds this file.
  if (renameTo(RENAME_EXCHANGE) != 0) return Commit::kCannotTell;
  state_ = NewState::kBeside;
  return cameBack == NameHolds::kOther ? Commit::kNameMovedOn : Commit::kCannotTell;
}

Commit NewFile::finish(Commit done) {
  state_ = NewState::kCommitted;
  if (syncFolder(entry_.folder) != 0 && done == Commit::kDone) return Commit::kNotLasting;
  return done;
}
