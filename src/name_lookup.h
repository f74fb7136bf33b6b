#ifndef NAME_LOOKUP_H
#define NAME_LOOKUP_H

// Following a file name to the entry it leads to, as the kernel's open()
// follows it, but once and from folder descriptors: the folder that holds
// the entry stays open, so that what is then opened or made there is found
// by no second look at the name.

#include <sys/stat.h>

#include <string>

// Symbolic links followed at most, as the kernel follows them.
constexpr int kMaxLinks = 40;

// Where a name leads: the folder holding its entry, open (O_PATH), and the
// entry's name in that folder. The caller closes folder.
struct Entry {
  int folder = -1;
  std::string name;
  bool exists = false;
  struct stat status = {};  // the entry itself, not what it points to
};

// Follows path to the entry it names, each step relative to the folder it
// is in, with at most kMaxLinks symbolic links (ELOOP beyond). In a sticky
// folder that everyone may write, a link is followed, and any other
// existing entry but a folder taken, only when it belongs to this user or
// to the folder's owner (EACCES otherwise), whatever the machine's settings.
// Returns 0, or the errno of the step that failed; a name that can only
// name a folder ("dir/", ".") gives EISDIR. On failure no folder stays open.
int lookUpName(const char* path, Entry* entry);

// What the entry's name holds now, looked at again in its folder, following
// nothing: as it was where it still leads to the file of that status (or,
// where status is null, is still free); changed where it leads elsewhere or
// was removed; unknown where the look fails.
enum class NameNow { kAsItWas, kChanged, kUnknown };
NameNow lookAgain(const Entry& entry, const struct stat* status);

// Whether the sticky rule above lets a save take the file of this status,
// opened at the entry's name in its folder after the look: false where it
// does not, or where the folder's status cannot be read.
bool stickyRuleAllowsOpened(const Entry& entry, const struct stat& file);

// Whether the folder's own listing holds the entry's name: the file
// system's answer, where the kernel's cache of names may be behind it (a
// FUSE file system moves an open file aside unknown to that cache).
enum class Listed { kYes, kNo, kCannotTell };
Listed listsName(const Entry& entry);

#endif  // NAME_LOOKUP_H
