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

// Whether an existing entry of this status may be written where entry's
// folder holds it: as the kernel opens it to create, a folder is refused
// later, any other kind of file (a device too) only where trusted.
bool mayWriteThere(const Entry& entry, const struct stat& file) {
  return S_ISDIR(file.st_mode) || isTrusted(entry.folderStatus, file);
}

// Moves the walk from folder to the folder named by component, closing the
// one it leaves; 0 or an errno, with folder closed on failure.
int enterFolder(int* folder, const std::string& component) {
  const int next = openFolder(*folder, component.c_str());
  const int error = errno;
  close(*folder);
  *folder = next;
  return next < 0 ? error : 0;
}

// Takes the first component off rest, with the slashes after it.
std::string takeComponent(std::string* rest) {
  const std::size_t end = rest->find('/');
  std::string component = rest->substr(0, end);
  const std::size_t next = end == std::string::npos ? end : rest->find_first_not_of('/', end);
  rest->erase(0, next);
  return component;
}

// Replaces the link in folder by its target in front of rest, restarting
// at the root for an absolute one; 0 or an errno, with folder closed on
// failure.
int followLink(int* folder, const std::string& link, std::string* rest) {
  char target[PATH_MAX] = {};
  const ssize_t n =
      retryCall([&] { return readlinkat(*folder, link.c_str(), target, sizeof target); });
  int error = n < 0 ? errno : 0;
  if (n == 0) error = ENOENT;
  if (static_cast<std::size_t>(n) == sizeof target) error = ENAMETOOLONG;
  if (error == 0 && target[0] == '/') error = enterFolder(folder, "/");
  if (error != 0) {
    if (*folder >= 0) close(*folder);
    *folder = -1;
    return error;
  }
  const std::string joined(target, static_cast<std::size_t>(n));
  *rest = rest->empty() ? joined : joined + "/" + *rest;
  return 0;
}

// One step of the walk: the next component, looked at in the folder and
// followed; *found once it is the entry. 0 or an errno.
int step(Entry* entry, std::string* rest, int* links, bool* found) {
  const std::string component = takeComponent(rest);
  const bool last = rest->empty();
  if (component.empty()) return last ? EISDIR : 0;  // the slash of an absolute link
  if (component == "." || component == "..")
    return last ? EISDIR : enterFolder(&entry->folder, component);
  struct stat& status = entry->status;
  if (retryCall([&] {
        return fstatat(entry->folder, component.c_str(), &status, AT_SYMLINK_NOFOLLOW);
      }) != 0) {
    if (errno != ENOENT || !last) return errno;
    entry->name = component;
    *found = true;
    return 0;
  }
  if (S_ISLNK(status.st_mode)) {
    if (++*links > kMaxLinks) return ELOOP;
    if (!isTrusted(entry->folderStatus, status)) return EACCES;
    return followLink(&entry->folder, component, rest);
  }
  if (!last) return enterFolder(&entry->folder, component);
  entry->name = component;
  entry->exists = true;
  *found = true;
  return mayWriteThere(*entry, status) ? 0 : EACCES;
}

}  // namespace

int lookUpName(const char* path, Entry* entry) {
  std::string rest = path;
  if (rest.empty()) return ENOENT;
  if (rest.back() == '/') return EISDIR;
  entry->folder = openFolder(AT_FDCWD, rest[0] == '/' ? "/" : ".");
  if (entry->folder < 0) return errno;
  int links = 0;
  bool found = false;
  int result = 0;
  while (result == 0 && !found) {
    if (rest.back() == '/')
      result = EISDIR;  // a link's target that names a folder only
    else if (retryCall([&] { return fstat(entry->folder, &entry->folderStatus); }) != 0)
      result = errno;
    else
      result = step(entry, &rest, &links, &found);
  }
  if (result == 0) return 0;
  if (entry->folder >= 0) close(entry->folder);
  entry->folder = -1;
  return result;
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

bool folderListsName(const Entry& entry) {
  const int fd = openFolderItself(entry.folder);
  if (fd < 0) return true;
  DIR* const folder = fdopendir(fd);
  if (folder == nullptr) {
    closeFile(fd);
    return true;
  }
  bool listed = false;
  errno = 0;
  // readdir_r is deprecated, and the program has one thread.
  // cppcheck-suppress readdirCalled
  for (const dirent* found = nullptr; !listed && (found = readdir(folder)) != nullptr;)
    listed = entry.name == found->d_name;
  const bool complete = listed || errno == 0;
  closedir(folder);
  return listed || !complete;
}
