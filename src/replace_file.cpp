#include "replace_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// ---- Writing and signals ----

// Writes all of text at offset, or at the file's position when offset is
// negative; false on any failure, with errno telling why.
bool writeAll(int fd, const char* text, std::size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t n = offset < 0 ? write(fd, text, length) : pwrite(fd, text, length, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    length -= static_cast<std::size_t>(n);
    if (offset >= 0) offset += n;
  }
  return true;
}

// The signals by which a person ends a run are held while a new file
// exists or a file is being overwritten, so that the save is finished or
// undone before the run ends.
void holdEndingSignals(sigset_t* before) {
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&ending, signal);
  sigprocmask(SIG_BLOCK, &ending, before);
}

void releaseSignals(const sigset_t* before) { sigprocmask(SIG_SETMASK, before, nullptr); }

// ---- Writing in place ----

bool fitsSizeLimit(std::size_t length) {
  rlimit limit = {};
  return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
         length <= limit.rlim_cur;
}

// Makes room for text in a regular file of oldSize bytes without changing
// what it holds: the space is reserved where the file system can reserve
// it; elsewhere the part past the old end is written, and cut off again
// when it does not fit. False, the content intact, when there is no room.
bool reserveSpace(int fd, const char* text, std::size_t length, off_t oldSize) {
  if (!fitsSizeLimit(length)) {
    errno = EFBIG;
    return false;
  }
  if (length == 0) return true;
  int reserved = 0;
  do {
    reserved = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length));
  } while (reserved != 0 && errno == EINTR);
  if (reserved == 0) return true;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  const std::size_t old = static_cast<std::size_t>(oldSize);
  if (length <= old || writeAll(fd, text + old, length - old, oldSize)) return true;
  // Cut off again; should that fail too, the old content still stands
  // whole before what was written.
  const int error = errno;
  while (ftruncate(fd, oldSize) != 0 && errno == EINTR) {
  }
  errno = error;
  return false;
}

// Overwrites the opened file with text, the way that keeps everything a
// rename would lose. Another save of the same file is waited for, so that
// the two follow one another; a device or a FIFO is simply written.
Replace writeInPlace(int fd, const char* text, std::size_t length) {
  struct stat file = {};
  if (fstat(fd, &file) != 0) return Replace::kCannotWrite;
  if (!S_ISREG(file.st_mode))
    return writeAll(fd, text, length, -1) ? Replace::kDone : Replace::kCannotWrite;

  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (fcntl(fd, F_SETLKW, &lock) != 0 && errno == EINTR) {
  }
  // The other save may have changed the length.
  if (fstat(fd, &file) != 0) return Replace::kCannotWrite;
  sigset_t before;
  holdEndingSignals(&before);
  const bool done = reserveSpace(fd, text, length, file.st_size) && writeAll(fd, text, length, 0) &&
                    ftruncate(fd, static_cast<off_t>(length)) == 0 && fsync(fd) == 0;
  releaseSignals(&before);
  return done ? Replace::kDone : Replace::kCannotWrite;
}

// ---- The folder of a file ----

// Where a name leads: the folder holding the entry it names once symbolic
// links are followed, open, and the entry's name in it.
struct Place {
  int folder = -1;
  std::string name;
  bool exists = false;
  struct stat entry = {};  // what the entry is, where it exists
};

// Finds the place a path leads to. Links are followed by hand, each
// relative to the folder it lies in, so that no path longer than the names
// themselves is ever formed. False when a folder or a link cannot be
// followed, or the path names no entry of a folder.
bool findPlace(const char* path, Place* place) {
  std::string rest = path;
  int folder = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  for (int links = 0; links <= 40; ++links) {
    const std::size_t slash = rest.rfind('/');
    const std::string name = rest.substr(slash + 1);
    if (slash != std::string::npos) {
      const std::string inner = slash == 0 ? "/" : rest.substr(0, slash);
      const int next = openat(folder, inner.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      close(folder);
      if (next < 0) return false;
      folder = next;
    }
    if (name.empty() || name == "." || name == "..") break;
    struct stat& entry = place->entry;
    const bool exists = fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) break;
    if (!exists || !S_ISLNK(entry.st_mode)) {
      place->folder = folder;
      place->name = name;
      place->exists = exists;
      return true;
    }
    char target[PATH_MAX];
    const ssize_t n = readlinkat(folder, name.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) break;
    rest.assign(target, static_cast<std::size_t>(n));
  }
  close(folder);
  return false;
}

bool sameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether the name in the folder still is the file that was opened.
bool stillNames(const Place& place, const struct stat& file) {
  struct stat entry = {};
  return fstatat(place.folder, place.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         sameFile(entry, file);
}

// An append-only or immutable folder lets a new file be made in it, but
// never renamed or removed again; its flags tell beforehand.
bool folderAllowsRename(int folder) {
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;  // no telling; a rename that fails will say
  int flags = 0;
  const bool locked =
      ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
  close(fd);
  return !locked;
}

// Makes a renamed entry last. A folder that cannot be opened for it, or a
// file system that cannot sync folders, leaves the rename as it is.
bool syncFolder(int folder) {
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  const bool synced = fsync(fd) == 0 || errno == EINVAL;
  close(fd);
  return synced;
}

// ---- The new file ----

// Makes a new file beside the entry, ".NAME.XXXXXX.tmp" with six random
// letters, that no one else can have opened; its descriptor, or -1 with
// errno telling why.
int makeNewFile(const Place& place, mode_t mode, std::string* name) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
      timespec now = {};
      clock_gettime(CLOCK_REALTIME, &now);
      const unsigned long mixed = static_cast<unsigned long>(now.tv_nsec) * 2654435761UL +
                                  static_cast<unsigned long>(getpid()) + attempt;
      std::memcpy(random, &mixed, sizeof random);
    }
    std::string suffix;
    for (const unsigned char r : random) suffix += kLetters[r % (sizeof kLetters - 1)];
    *name = "." + place.name + "." + suffix + ".tmp";
    const int fd = openat(place.folder, name->c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The names of a file's extended attributes, each ending in a NUL; a file
// system without them has none. False when they cannot be listed.
bool listAttributes(int fd, std::string* names) {
  for (;;) {
    const ssize_t size = flistxattr(fd, nullptr, 0);
    names->clear();
    if (size <= 0) return size == 0 || errno == ENOTSUP;
    names->resize(static_cast<std::size_t>(size));
    const ssize_t listed = flistxattr(fd, names->data(), names->size());
    if (listed >= 0) {
      names->resize(static_cast<std::size_t>(listed));
      return true;
    }
    if (errno != ERANGE) return false;  // else it grew meanwhile
  }
}

bool readAttribute(int fd, const char* name, std::string* value) {
  for (;;) {
    const ssize_t size = fgetxattr(fd, name, nullptr, 0);
    if (size < 0) return false;
    value->resize(static_cast<std::size_t>(size));
    const ssize_t read = fgetxattr(fd, name, value->data(), value->size());
    if (read >= 0) {
      value->resize(static_cast<std::size_t>(read));
      return true;
    }
    if (errno != ERANGE) return false;
  }
}

bool isListed(const std::string& names, const char* name) {
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1)
    if (names.compare(at, std::strlen(name) + 1, name, std::strlen(name) + 1) == 0) return true;
  return false;
}

// Gives the new file exactly the old one's extended attributes, its ACLs
// among them; false when one cannot be read or set.
bool copyAttributes(int from, int to) {
  std::string names;
  std::string inherited;
  if (!listAttributes(from, &names) || !listAttributes(to, &inherited)) return false;
  // A folder's default ACL, say, gives a new file what the old did not have.
  for (std::size_t at = 0; at < inherited.size(); at = inherited.find('\0', at) + 1) {
    const char* name = inherited.c_str() + at;
    if (!isListed(names, name) && fremovexattr(to, name) != 0) return false;
  }
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    std::string value;
    if (!readAttribute(from, name, &value) ||
        fsetxattr(to, name, value.data(), value.size(), 0) != 0)
      return false;
  }
  return true;
}

// Gives the new file the old one's owner, group, extended attributes and
// mode, set-id bits included; false where any of them cannot be kept.
bool matchAttributes(int from, const struct stat& old, int to) {
  struct stat made = {};
  if (fstat(to, &made) != 0) return false;
  // Each of the two is set only where it differs: a member of the file's
  // group may set the group, though not the owner.
  const uid_t owner = old.st_uid == made.st_uid ? static_cast<uid_t>(-1) : old.st_uid;
  const gid_t group = old.st_gid == made.st_gid ? static_cast<gid_t>(-1) : old.st_gid;
  if ((old.st_uid != made.st_uid || old.st_gid != made.st_gid) && fchown(to, owner, group) != 0)
    return false;
  // After the owner, which clears set-id bits, and after the ACLs, which
  // are bound to the mode.
  if (!copyAttributes(from, to) || fchmod(to, old.st_mode & 07777) != 0 || fstat(to, &made) != 0)
    return false;
  return made.st_uid == old.st_uid && made.st_gid == old.st_gid &&
         (made.st_mode & 07777) == (old.st_mode & 07777);
}

// Fills a new file with text and closes it; false, with errno telling why,
// when a write, the sync or the close fails.
bool fillNewFile(int fd, const char* text, std::size_t length) {
  const bool written = writeAll(fd, text, length, -1) && fsync(fd) == 0;
  const int error = errno;
  const bool closed = close(fd) == 0;
  if (!written) errno = error;
  return written && closed;
}

// ---- The two routes ----

enum class Route { kDone, kFailed, kInPlace };

// Replaces the opened regular file by a new file renamed over its name,
// where the new file keeps everything the user set on the old one and the
// folder allows it; kInPlace where the file is to be written in place.
Route replaceByRename(int fd, const struct stat& file, const Place& place, const char* text,
                      std::size_t length) {
  if (file.st_nlink != 1 || !place.exists || !sameFile(place.entry, file) ||
      !folderAllowsRename(place.folder))
    return Route::kInPlace;
  sigset_t before;
  holdEndingSignals(&before);
  std::string temp;
  Route route = Route::kInPlace;
  const int made = makeNewFile(place, 0600, &temp);
  if (made >= 0) {
    bool renamed = false;
    if (!matchAttributes(fd, file, made)) {
      close(made);
    } else if (!fillNewFile(made, text, length)) {
      // Writing in place may still fit where a whole new file does not.
      if (errno != ENOSPC && errno != EDQUOT) route = Route::kFailed;
    } else if (stillNames(place, file) &&
               renameat(place.folder, temp.c_str(), place.folder, place.name.c_str()) == 0) {
      renamed = true;
      route = syncFolder(place.folder) ? Route::kDone : Route::kFailed;
    }
    if (!renamed) unlinkat(place.folder, temp.c_str(), 0);
  }
  releaseSignals(&before);
  return route;
}

// Replaces the file opened from path, by a rename where that keeps all of
// it, else in place; closes fd.
Replace replaceOpened(int fd, const char* path, const char* text, std::size_t length) {
  struct stat file = {};
  Place place;
  Route route = Route::kInPlace;
  if (fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && findPlace(path, &place)) {
    route = replaceByRename(fd, file, place, text, length);
    close(place.folder);
  }
  Replace result = Replace::kCannotWrite;
  if (route == Route::kDone) result = Replace::kDone;
  if (route == Route::kInPlace) result = writeInPlace(fd, text, length);
  if (close(fd) != 0 && route == Route::kInPlace) result = Replace::kCannotWrite;
  return result;
}

// Makes the file under the entry's name directly, where no new file beside
// it could be made (its name too long, say), and writes it in place; a
// file that could not be written whole is removed again.
Replace createInPlace(const Place& place, const char* text, std::size_t length, bool* taken) {
  const int fd = openat(place.folder, place.name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    *taken = errno == EEXIST;
    return Replace::kCannotOpen;
  }
  Replace result = writeInPlace(fd, text, length);
  if (close(fd) != 0) result = Replace::kCannotWrite;
  if (result != Replace::kDone)
    unlinkat(place.folder, place.name.c_str(), 0);
  else if (!syncFolder(place.folder))
    result = Replace::kCannotWrite;
  return result;
}

// Makes the file that path leads to, which did not exist: a new file beside
// it is filled and then given the name, unless someone made the file
// meanwhile (*taken), whose file is then not touched.
Replace createFile(const char* path, const char* text, std::size_t length, bool* taken) {
  Place place;
  if (!findPlace(path, &place)) return Replace::kCannotOpen;
  if (place.exists) {
    close(place.folder);
    *taken = true;
    return Replace::kCannotOpen;
  }
  sigset_t before;
  holdEndingSignals(&before);
  std::string temp;
  // The mode under the umask, unchanged, so that a folder's default ACL
  // applies as it does to any new file.
  const int made = folderAllowsRename(place.folder) ? makeNewFile(place, 0666, &temp) : -1;
  bool direct = made < 0;
  Replace result = Replace::kCannotWrite;
  if (made >= 0) {
    if (!fillNewFile(made, text, length)) {
      unlinkat(place.folder, temp.c_str(), 0);
    } else if (renameat2(place.folder, temp.c_str(), place.folder, place.name.c_str(),
                         RENAME_NOREPLACE) == 0) {
      result = syncFolder(place.folder) ? Replace::kDone : Replace::kCannotWrite;
    } else {
      *taken = errno == EEXIST;
      direct = !*taken;  // a file system that cannot rename so
      unlinkat(place.folder, temp.c_str(), 0);
    }
  }
  releaseSignals(&before);
  if (direct) result = createInPlace(place, text, length, taken);
  close(place.folder);
  return result;
}

}  // namespace

Replace replaceFile(const char* path, const char* text, std::size_t length) {
  // A file-size limit then makes the write fail, which is reported, rather
  // than end the run; a blocked signal would end it once let through.
  struct sigaction ignore = {};
  struct sigaction before = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &before);
  Replace result = Replace::kCannotOpen;
  // Opened once, as a plain write opens it: following links, changing
  // nothing. A name that another save makes meanwhile is replaced in turn.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
      result = replaceOpened(fd, path, text, length);
      break;
    }
    if (errno != ENOENT) break;
    bool taken = false;
    result = createFile(path, text, length, &taken);
    if (!taken) break;
  }
  sigaction(SIGXFSZ, &before, nullptr);
  return result;
}
