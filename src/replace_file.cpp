#include "replace_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "name_lookup.h"
#include "retry_call.h"

// Every step below returns 0 or the errno of what failed.

namespace {

// ---- One guard for the changes of a save ----

// From the first change a save makes to the file system to its end, the
// signals by which a person ends a run are held, so that the save is
// finished or undone before the run ends; a reader that has gone (SIGPIPE)
// and a file-size limit (SIGXFSZ) make a write fail, which is reported,
// rather than end the run. Everything is put back as it was after.
class SignalGuard {
 public:
  SignalGuard() {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&ending, signal);
    retryCall([&] { return sigprocmask(SIG_BLOCK, &ending, &mask_); });
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    retryCall([&] { return sigaction(SIGPIPE, &ignore, &pipe_); });
    retryCall([&] { return sigaction(SIGXFSZ, &ignore, &fileSize_); });
  }
  ~SignalGuard() {
    retryCall([&] { return sigaction(SIGXFSZ, &fileSize_, nullptr); });
    retryCall([&] { return sigaction(SIGPIPE, &pipe_, nullptr); });
    retryCall([&] { return sigprocmask(SIG_SETMASK, &mask_, nullptr); });
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  sigset_t mask_ = {};
  struct sigaction pipe_ = {};
  struct sigaction fileSize_ = {};
};

// ---- Small steps ----

int failure() { return errno != 0 ? errno : EIO; }

// A close that a signal interrupted has still closed the file, as Linux
// always does.
int closeFile(int fd) { return close(fd) == 0 || errno == EINTR ? 0 : failure(); }

// Writes all of text at offset, or at the file's position when offset is
// negative.
int writeAll(int fd, const char* text, std::size_t length, off_t offset) {
  while (length > 0) {
    const ssize_t n = retryCall(
        [&] { return offset < 0 ? write(fd, text, length) : pwrite(fd, text, length, offset); });
    if (n < 0) return failure();
    if (n == 0) return EIO;
    text += n;
    length -= static_cast<std::size_t>(n);
    if (offset >= 0) offset += n;
  }
  return 0;
}

int syncFile(int fd) {
  return retryCall([&] { return fsync(fd); }) == 0 ? 0 : failure();
}

int statusOf(int fd, struct stat* status) {
  return retryCall([&] { return fstat(fd, status); }) == 0 ? 0 : failure();
}

bool sameFile(const struct stat& one, const struct stat& other) {
  return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// The entry's folder opened for what an O_PATH descriptor cannot do.
int openFolderItself(const Entry& entry) {
  return retryCall([&] { return openat(entry.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// Makes a renamed or new entry last. A folder that cannot be opened for
// it, or a file system that cannot sync folders, leaves it as it is.
int syncFolder(const Entry& entry) {
  const int fd = openFolderItself(entry);
  if (fd < 0) return 0;
  const int error = syncFile(fd);
  closeFile(fd);
  return error == EINVAL ? 0 : error;
}

// ---- File flags ----

// The flags (chattr) a file keeps through a save: those its owner, or
// root, may set on a file; the others the file system sets itself.
constexpr int kKeptFlags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_IMMUTABLE_FL |
                           FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL |
                           FS_NOTAIL_FL | FS_NOCOW_FL | FS_NOCOMP_FL | FS_DAX_FL;

// A file system without flags has none set.
int readFlags(int fd, int* flags) {
  *flags = 0;
  if (retryCall([&] { return ioctl(fd, FS_IOC_GETFLAGS, flags); }) == 0) return 0;
  return errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL ? 0 : failure();
}

// Gives the new file the kept flags of the old, before its data: some
// (no copy on write) can only be set on an empty file.
int copyFlags(int from, int to) {
  int old = 0;
  int made = 0;
  int error = readFlags(from, &old);
  if (error == 0) error = readFlags(to, &made);
  if (error != 0) return error;
  if ((old & kKeptFlags) == (made & kKeptFlags)) return 0;
  int flags = (made & ~kKeptFlags) | (old & kKeptFlags);
  return retryCall([&] { return ioctl(to, FS_IOC_SETFLAGS, &flags); }) == 0 ? 0 : failure();
}

// ---- Extended attributes ----

using Attributes = std::map<std::string, std::string>;

int readAttribute(int fd, const char* name, std::string* value) {
  for (;;) {
    const ssize_t size = retryCall([&] { return fgetxattr(fd, name, nullptr, 0); });
    if (size < 0) return failure();
    value->resize(static_cast<std::size_t>(size));
    const ssize_t read =
        retryCall([&] { return fgetxattr(fd, name, value->data(), value->size()); });
    if (read >= 0) {
      value->resize(static_cast<std::size_t>(read));
      return 0;
    }
    if (errno != ERANGE) return failure();  // else it grew meanwhile
  }
}

// Every extended attribute of a file, its ACLs and capabilities among
// them; a file system without them has none.
int readAttributes(int fd, Attributes* attributes) {
  attributes->clear();
  std::string names;
  for (;;) {
    const ssize_t size = retryCall([&] { return flistxattr(fd, nullptr, 0); });
    if (size <= 0) return size == 0 || errno == ENOTSUP ? 0 : failure();
    names.resize(static_cast<std::size_t>(size));
    const ssize_t listed = retryCall([&] { return flistxattr(fd, names.data(), names.size()); });
    if (listed >= 0) {
      names.resize(static_cast<std::size_t>(listed));
      break;
    }
    if (errno != ERANGE) return failure();
  }
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    if (const int error = readAttribute(fd, name, &(*attributes)[name])) return error;
  }
  return 0;
}

// Gives the new file exactly the old one's attributes: those it got from
// its folder (a default ACL, say) and the old file did not have go.
int copyAttributes(const Attributes& old, int to) {
  Attributes made;
  if (const int error = readAttributes(to, &made)) return error;
  for (const auto& attribute : made)
    if (old.count(attribute.first) == 0 &&
        retryCall([&] { return fremovexattr(to, attribute.first.c_str()); }) != 0)
      return failure();
  for (const auto& attribute : old) {
    const std::string& value = attribute.second;
    if (retryCall([&] {
          return fsetxattr(to, attribute.first.c_str(), value.data(), value.size(), 0);
        }) != 0)
      return failure();
  }
  return 0;
}

// ---- What a save finds ----

// The file a save replaces, where it exists: opened for writing from its
// folder, and its status.
struct Target {
  Entry entry;
  int fd = -1;
  struct stat status = {};
};

// Opens the entry that the look found, without following anything more;
// EAGAIN where the name was removed or replaced meanwhile, so that it is
// looked up again.
int openTarget(Target* target) {
  const Entry& entry = target->entry;
  target->fd = retryCall([&] {
    return openat(entry.folder, entry.name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (target->fd < 0) return errno == ENOENT ? EAGAIN : failure();
  if (const int error = statusOf(target->fd, &target->status)) return error;
  if (!sameFile(target->status, entry.status)) return EAGAIN;
  return 0;
}

// An append-only or immutable folder lets a new file be made in it, but
// never renamed or removed again; its flags tell beforehand.
bool folderAllowsRename(const Entry& entry) {
  const int fd = openFolderItself(entry);
  if (fd < 0) return true;  // no telling; a rename that fails will say
  int flags = 0;
  const bool read = readFlags(fd, &flags) == 0;
  closeFile(fd);
  return !read || (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
}

// How a save puts the new content under the name.
enum class Plan {
  kRename,        // a new file beside the old one, renamed over it
  kInPlace,       // the opened file overwritten, locked
  kStream,        // a device or FIFO, simply written
  kCreate,        // a new file beside the name, renamed to it
  kCreateDirect,  // a new file made under the name itself
};

// The name of the new file beside the entry: ".NAME.XXXXXX.tmp".
constexpr std::size_t kNewNameExtra = 12;

Plan choosePlan(const Target& target) {
  const Entry& entry = target.entry;
  const bool nameFits = entry.name.size() + kNewNameExtra <= NAME_MAX;
  if (!entry.exists)
    return nameFits && folderAllowsRename(entry) ? Plan::kCreate : Plan::kCreateDirect;
  if (!S_ISREG(target.status.st_mode)) return Plan::kStream;
  const bool renamable = target.status.st_nlink == 1 && nameFits && folderAllowsRename(entry);
  return renamable ? Plan::kRename : Plan::kInPlace;
}

// ---- The new file beside the entry ----

// Makes a new file beside the entry, ".NAME.XXXXXX.tmp" with six random
// letters, that no one else can have opened.
int makeNewFile(const Entry& entry, mode_t mode, int* fd, std::string* name) {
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
    *name = "." + entry.name + "." + suffix + ".tmp";
    *fd = retryCall([&] {
      return openat(entry.folder, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    mode);
    });
    if (*fd >= 0 || errno != EEXIST) return *fd >= 0 ? 0 : failure();
  }
  return EEXIST;
}

// Gives the new file, once its data is written, the old one's owner and
// group, then its attributes, then its mode with set-id bits: a write, and
// a change of owner, clear set-id bits and capabilities. Each of owner and
// group is set only where it differs: a member of the file's group may set
// the group, though not the owner.
int matchOldFile(const Target& old, const Attributes& attributes, int to) {
  struct stat made = {};
  if (const int error = statusOf(to, &made)) return error;
  const uid_t owner = old.status.st_uid == made.st_uid ? static_cast<uid_t>(-1) : old.status.st_uid;
  const gid_t group = old.status.st_gid == made.st_gid ? static_cast<gid_t>(-1) : old.status.st_gid;
  if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
      retryCall([&] { return fchown(to, owner, group); }) != 0)
    return failure();
  if (const int error = copyAttributes(attributes, to)) return error;
  return retryCall([&] { return fchmod(to, old.status.st_mode & 07777); }) == 0 ? 0 : failure();
}

// Whether the new file now has all that was set on the old: owner, group,
// mode, attributes and flags. EPERM where it has not.
int checkMatch(const Target& old, const Attributes& attributes, int to) {
  struct stat made = {};
  Attributes now;
  int oldFlags = 0;
  int newFlags = 0;
  int error = statusOf(to, &made);
  if (error == 0) error = readAttributes(to, &now);
  if (error == 0) error = readFlags(old.fd, &oldFlags);
  if (error == 0) error = readFlags(to, &newFlags);
  if (error != 0) return error;
  const bool same = made.st_uid == old.status.st_uid && made.st_gid == old.status.st_gid &&
                    (made.st_mode & 07777) == (old.status.st_mode & 07777) && now == attributes &&
                    (oldFlags & kKeptFlags) == (newFlags & kKeptFlags);
  return same ? 0 : EPERM;
}

// Whether the name in the folder still is the file that was opened.
bool stillNames(const Target& target) {
  struct stat now = {};
  return retryCall([&] {
           return fstatat(target.entry.folder, target.entry.name.c_str(), &now,
                          AT_SYMLINK_NOFOLLOW);
         }) == 0 &&
         sameFile(now, target.status);
}

// Fills the new file and makes it the old one's like. ENOSPC or EDQUOT
// where the data does not fit, EPERM where something cannot be kept.
int prepareNewFile(const Target& old, int fd, const char* text, std::size_t length) {
  Attributes attributes;
  if (readAttributes(old.fd, &attributes) != 0 || copyFlags(old.fd, fd) != 0) return EPERM;
  if (const int error = writeAll(fd, text, length, -1)) return error;
  if (matchOldFile(old, attributes, fd) != 0 || checkMatch(old, attributes, fd) != 0) return EPERM;
  return 0;
}

// Plan::kRename. Fails with EXDEV where the file is better written in
// place: a new file could not be made, filled for lack of room, made like
// the old one, or renamed over it.
int replaceByRename(const Target& old, const char* text, std::size_t length) {
  const Entry& entry = old.entry;
  int fd = -1;
  std::string newName;
  if (makeNewFile(entry, 0600, &fd, &newName) != 0) return EXDEV;
  int error = prepareNewFile(old, fd, text, length);
  if (error == EPERM || error == ENOSPC || error == EDQUOT) error = EXDEV;
  if (error == 0) error = syncFile(fd);
  const int closed = closeFile(fd);
  if (error == 0) error = closed;
  if (error == 0 && (!stillNames(old) || retryCall([&] {
                                           return renameat(entry.folder, newName.c_str(),
                                                           entry.folder, entry.name.c_str());
                                         }) != 0))
    error = EXDEV;
  if (error != 0) {
    retryCall([&] { return unlinkat(entry.folder, newName.c_str(), 0); });
    return error;
  }
  return syncFolder(entry);
}

// ---- Writing in place ----

// Another save of the same file is waited for, so that the two follow one
// another. Where the file system has no locks (ENOLCK), the save goes on.
void lockFile(int fd) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  retryCall([&] { return fcntl(fd, F_SETLKW, &lock); });
}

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
  if (errno != EOPNOTSUPP && errno != ENOSYS) return failure();
  const std::size_t old = static_cast<std::size_t>(oldSize);
  if (length <= old) return 0;
  return writeAll(fd, text + old, length - old, oldSize);
}

// Plan::kInPlace: overwrites the opened regular file with text, the way
// that keeps everything a rename would lose. A failure before the old
// bytes are overwritten leaves them, to their length.
int writeInPlace(int fd, const char* text, std::size_t length) {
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
  if (retryCall([&] { return ftruncate(fd, static_cast<off_t>(length)); }) != 0) return failure();
  return syncFile(fd);
}

// ---- New files ----

// Plan::kCreate: a new file beside the name, filled, synced and given the
// name unless someone made it meanwhile (EEXIST). EXDEV where it is to be
// made directly instead: no new file could be made beside the name, or the
// file system cannot rename so.
int createByRename(const Entry& entry, const char* text, std::size_t length, bool* made) {
  int fd = -1;
  std::string newName;
  // The mode under the umask, unchanged, so that a folder's default ACL
  // applies as it does to any new file.
  if (makeNewFile(entry, 0666, &fd, &newName) != 0) return EXDEV;
  *made = true;
  int error = writeAll(fd, text, length, -1);
  if (error == 0) error = syncFile(fd);
  const int closed = closeFile(fd);
  if (error == 0) error = closed;
  if (error == 0 && retryCall([&] {
                      return renameat2(entry.folder, newName.c_str(), entry.folder,
                                       entry.name.c_str(), RENAME_NOREPLACE);
                    }) != 0)
    error = errno == EEXIST ? EEXIST : EXDEV;
  if (error != 0) {
    retryCall([&] { return unlinkat(entry.folder, newName.c_str(), 0); });
    return error;
  }
  return syncFolder(entry);
}

// Plan::kCreateDirect: the file made under its name and written in place;
// a file that could not be written whole is removed again (but where the
// folder is append-only, which keeps it empty).
int createDirectly(const Entry& entry, const char* text, std::size_t length, bool* made) {
  const int fd = retryCall([&] {
    return openat(entry.folder, entry.name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  });
  if (fd < 0) return failure();
  *made = true;
  lockFile(fd);
  int error = writeInPlace(fd, text, length);
  const int closed = closeFile(fd);
  if (error == 0) error = closed;
  if (error == 0) return syncFolder(entry);
  retryCall([&] { return unlinkat(entry.folder, entry.name.c_str(), 0); });
  return error;
}

// Runs one plan, under the guard from its first change to the file system
// on. The opening of the file, which may wait on a FIFO, came before, and
// so does the wait for the lock of a file the save did not make. *made
// tells whether a new file was made.
int runPlan(Plan plan, const Target& target, const char* text, std::size_t length, bool* made) {
  if (plan == Plan::kInPlace) lockFile(target.fd);
  const SignalGuard guard;
  switch (plan) {
    case Plan::kRename:
      return replaceByRename(target, text, length);
    case Plan::kInPlace:
      return writeInPlace(target.fd, text, length);
    case Plan::kStream:
      return writeAll(target.fd, text, length, -1);
    case Plan::kCreate:
      return createByRename(target.entry, text, length, made);
    case Plan::kCreateDirect:
      return createDirectly(target.entry, text, length, made);
  }
  return EINVAL;
}

void closeTarget(Target* target) {
  if (target->fd >= 0) closeFile(target->fd);
  if (target->entry.folder >= 0) closeFile(target->entry.folder);
}

// The save, once the name is looked up and its file opened: the plan
// chosen, and where it cannot go on so (EXDEV), the plan that can.
Replace saveTo(const Target& target, const char* text, std::size_t length, bool* again) {
  Plan plan = choosePlan(target);
  bool made = false;
  for (;;) {
    const int error = runPlan(plan, target, text, length, &made);
    if (error == EXDEV && plan == Plan::kRename) {
      plan = Plan::kInPlace;
    } else if (error == EXDEV && plan == Plan::kCreate) {
      plan = Plan::kCreateDirect;
      made = false;
    } else if (error == EEXIST && !target.entry.exists) {
      *again = true;  // someone made the file meanwhile
      return Replace::kCannotOpen;
    } else if (error != 0) {
      return target.entry.exists || made ? Replace::kCannotWrite : Replace::kCannotOpen;
    } else {
      return Replace::kDone;
    }
  }
}

}  // namespace

Replace replaceFile(const char* path, const char* text, std::size_t length) {
  // A name removed, replaced or made by someone else between the look and
  // the open or the making is looked up again, at most three more times.
  for (int look = 0; look < 4; ++look) {
    Target target;
    if (lookUpName(path, &target.entry) != 0) return Replace::kCannotOpen;
    const int opened = target.entry.exists ? openTarget(&target) : 0;
    bool again = opened == EAGAIN;
    Replace result = Replace::kCannotOpen;
    if (opened == 0) result = saveTo(target, text, length, &again);
    closeTarget(&target);
    if (!again) return result;
  }
  return Replace::kCannotOpen;
}
