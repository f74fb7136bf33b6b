#include "name_lookup.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "system_calls.h"

namespace {

int openFolder(int folder, const char* name) {
  return retryCall(
      [&] { return openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

// The kernel's protected_symlinks, protected_regular and protected_fifos
// rule: in a sticky folder that everyone may write, what someone else
// left there may be a trap laid for this user.
bool isTrusted(const struct stat& folder, const struct stat& file) {
  const bool open = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
  return !open || file.st_uid == geteuid() || file.st_uid == folder.st_uid;
}

// Whether the sticky rule lets a save take the existing entry of status
// file in that folder: any kind of file but a folder only where trusted,
// as the kernel opens it to create. A folder is refused later, by the
// opening.
bool stickyRuleAllows(const struct stat& folder, const struct stat& file) {
  return S_ISDIR(file.st_mode) || isTrusted(folder, file);
}

// A walk along a path: the folder it has come to, open, and its status;
// what is left of the path from there; the links followed so far.
struct Walk {
  int folder = -1;
  struct stat folderStatus = {};
  std::string rest;
  int links = 0;
};

// Moves the walk to the folder named by component, closing the one it
// leaves; 0 or an errno.
int enterFolder(Walk* walk, const std::string& component) {
  const int next = openFolder(walk->folder, component.c_str());
  const int error = errno;
  closeFile(walk->folder);
  walk->folder = next;
  return next < 0 ? error : 0;
}

// Takes the first component off the rest of the walk, with the slashes
// after it.
std::string takeComponent(Walk* walk) {
  std::string& rest = walk->rest;
  const std::size_t end = rest.find('/');
  std::string component = rest.substr(0, end);
  const std::size_t next = end == std::string::npos ? end : rest.find_first_not_of('/', end);
  rest.erase(0, next);
  return component;
}

// Puts the target of the link in the walk's folder in front of the rest,
// starting again at the root for an absolute one; 0 or an errno.
int followLink(Walk* walk, const std::string& link) {
  char target[PATH_MAX] = {};
  const ssize_t n =
      retryCall([&] { return readlinkat(walk->folder, link.c_str(), target, sizeof target); });
  if (n < 0) return errno;
  if (n == 0) return ENOENT;
  if (static_cast<std::size_t>(n) == sizeof target) return ENAMETOOLONG;
  if (target[0] == '/') {
    if (const int error = enterFolder(walk, "/")) return error;
  }
  const std::string joined(target, static_cast<std::size_t>(n));
  walk->rest = walk->rest.empty() ? joined : joined + "/" + walk->rest;
  return 0;
}

// What one step of a walk came to: the walk goes on, or it found the
// entry (its name, whether it exists, and its status), or it failed with
// an errno, which a found entry that may not be taken has too.
struct Step {
  bool found = false;
  int error = 0;
  std::string name;
  bool exists = false;
  struct stat status = {};
};

// One step of the walk: the next component, looked at in the walk's
// folder and followed.
Step step(Walk* walk) {
  Step step;
  const std::string component = takeComponent(walk);
  const bool last = walk->rest.empty();
  if (component.empty()) {  // the slash of an absolute link
    step.error = last ? EISDIR : 0;
    return step;
  }
  if (component == "." || component == "..") {
    step.error = last ? EISDIR : enterFolder(walk, component);
    return step;
  }
  if (retryCall([&] {
        return fstatat(walk->folder, component.c_str(), &step.status, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    step.error = errno != ENOENT || !last ? errno : 0;
    step.found = step.error == 0;
    step.name = component;
    return step;
  }
  if (S_ISLNK(step.status.st_mode)) {
    if (++walk->links > kMaxLinks)
      step.error = ELOOP;
    else if (!isTrusted(walk->folderStatus, step.status))
      step.error = EACCES;
    else
      step.error = followLink(walk, component);
    return step;
  }
  if (!last) {
    step.error = enterFolder(walk, component);
    return step;
  }
  step.found = true;
  step.name = component;
  step.exists = true;
  if (!stickyRuleAllows(walk->folderStatus, step.status)) step.error = EACCES;
  return step;
}

}  // namespace

int lookUpName(const char* path, Entry* entry) {
  Walk walk;
  walk.rest = path;
  if (walk.rest.empty()) return ENOENT;
  if (walk.rest.back() == '/') return EISDIR;
  walk.folder = openFolder(AT_FDCWD, walk.rest[0] == '/' ? "/" : ".");
  if (walk.folder < 0) return errno;
  Step last;
  while (!last.found && last.error == 0) {
    if (walk.rest.back() == '/')
      last.error = EISDIR;  // a link's target that names a folder only
    else if (retryCall([&] { return fstat(walk.folder, &walk.folderStatus); }) != 0)
      last.error = errno;
    else
      last = step(&walk);
  }
  if (last.error != 0) {
    if (walk.folder >= 0) closeFile(walk.folder);
    return last.error;
  }
  entry->folder = walk.folder;
  entry->name = last.name;
  entry->exists = last.exists;
  entry->status = last.status;
  return 0;
}

NameNow lookAgain(const Entry& entry, const struct stat* status) {
  struct stat now = {};
  if (retryCall([&] {
        return fstatat(entry.folder, entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW);
      }) != 0)
    return errno != ENOENT     ? NameNow::kUnknown
           : status == nullptr ? NameNow::kAsItWas
                               : NameNow::kChanged;
  return status != nullptr && sameFile(now, *status) ? NameNow::kAsItWas : NameNow::kChanged;
}

bool stickyRuleAllowsOpened(const Entry& entry, const struct stat& file) {
  struct stat folder = {};
  return retryCall([&] { return fstat(entry.folder, &folder); }) == 0 &&
         stickyRuleAllows(folder, file);
}

namespace {

// One reading of the folder's listing; an interrupted one leaves errno
// EINTR.
Listed listOnce(const Entry& entry) {
  const int fd = openFolderItself(entry.folder);
  if (fd < 0) return Listed::kCannotTell;
  DIR* const folder = fdopendir(fd);
  if (folder == nullptr) {
    const int error = errno;
    closeFile(fd);
    errno = error;
    return Listed::kCannotTell;
  }
  bool listed = false;
  errno = 0;
  // readdir_r is deprecated, and the program has one thread.
  // cppcheck-suppress readdirCalled
  for (const dirent* found = nullptr; !listed && (found = readdir(folder)) != nullptr;)
    listed = entry.name == found->d_name;
  const int error = errno;
  closedir(folder);
  errno = error;
  return listed ? Listed::kYes : error == 0 ? Listed::kNo : Listed::kCannotTell;
}

}  // namespace

Listed listsName(const Entry& entry) {
  Listed listed = listOnce(entry);
  while (listed == Listed::kCannotTell && errno == EINTR) listed = listOnce(entry);
  return listed;
}
