#ifndef NEW_FILE_H
#define NEW_FILE_H

// A new file beside a name, the way a save brings new content under it:
// made under a name of its own that no one else can have opened, written,
// then either committed under the name or dropped, the only way it goes.

#include <sys/stat.h>

#include <string>

#include "name_lookup.h"

// What a commit came to; *error tells why it did not go through.
enum class Commit {
  kDone,        // the name holds the new file, and that lasts
  kNotWritten,  // the file's sync or close failed; the name is as it was
  kNotRenamed,  // the name changed meanwhile (EEXIST where it was to be
                // free), or the rename failed; the name is as it was
  kNotLasting,  // the name holds the new file, but the folder's sync failed
};

class NewFile {
 public:
  // The new file for the entry's name, in the entry's folder, which must
  // stay open while this lives.
  explicit NewFile(const Entry& entry);
  // Drops the file, unless it was committed.
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Makes ".NAME.XXXXXX.tmp", six random letters, with O_EXCL, for reading
  // and writing, with mode under the umask. 0 or an errno.
  int make(mode_t mode);
  int fd() const { return fd_; }

  // Syncs and closes the file, renames it to the name and syncs the folder.
  // The name must still hold the file of status replacing, which the
  // rename replaces, or be free where replacing is null.
  Commit commit(const struct stat* replacing, int* error);

 private:
  int folder_;
  std::string name_;  // the name it is to take
  std::string own_;   // its own name while it is new
  int fd_ = -1;
  bool made_ = false;  // it is there under its own name
};

#endif  // NEW_FILE_H
