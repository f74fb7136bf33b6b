#ifndef KEPT_ATTRIBUTES_H
#define KEPT_ATTRIBUTES_H

// What a save keeps of the file it replaces: everything that its user, or
// root, set on it and that a new file does not get by itself. Read once
// from the old file, given to the new one, and compared whole.

#include <sys/types.h>

#include <map>
#include <string>

struct KeptAttributes {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;                              // the permissions with set-id and sticky bits
  std::map<std::string, std::string> extended;  // every extended attribute: ACLs, capabilities...
  int flags = 0;                                // the file flags (chattr) an owner may set
  unsigned projectId = 0;                       // the project of project quotas
  unsigned extentSize = 0;                      // the extent-size hint, in bytes; 0 for none
};

bool operator==(const KeptAttributes& one, const KeptAttributes& other);

// Reads what fd's file keeps; a file system without flags, extended
// attributes or projects has none. 0 or an errno.
int readKeptAttributes(int fd, KeptAttributes* kept);

// Gives an empty file what can only be set before its data: the file
// flags (no copy on write, say), the extent-size hint and the project.
int giveBeforeData(const KeptAttributes& kept, int fd);

// Gives a written file the rest, in the order that the kernel's clearing
// demands: a write and a change of owner clear set-id bits and
// capabilities, so the owner and group come first, then the extended
// attributes, then the mode. The extended attributes are made exactly the
// kept ones: those the file got from its folder (a default ACL) go.
int giveAfterData(const KeptAttributes& kept, int fd);

#endif  // KEPT_ATTRIBUTES_H
