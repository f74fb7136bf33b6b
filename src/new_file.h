#ifndef NEW_FILE_H
#define NEW_FILE_H

// A new file, the way a save brings new content under a name: made beside
// the name under a name of its own that no one else can have opened, or,
// where that cannot be, under the name itself; filled; then committed under
// the name or dropped, the only way it goes.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "kept_attributes.h"
#include "name_lookup.h"

enum class Made {
  kMade,
  kNameTaken,  // under the name itself: someone made it first, or locked
               // what was made at once, for a save of their own
  kNotMade,
};

enum class Fill { kFilled, kNoRoom, kNotFilled };

// What a commit came to. Where it did not go through, the new file is
// dropped with this object.
enum class Commit {
  kDone,         // the name holds the new file, and that lasts
  kNotWritten,   // the file's sync or close failed; the name is as it was
  kNameTaken,    // the name, to be free, was made meanwhile
  kNameChanged,  // the name no longer leads to the file it was to replace,
                 // or to the file made under it
  kNotRenamed,   // the rename failed, and the name is as it was
  kCannotTell,   // whether the name is as it was cannot be told
  kNotLasting,   // the name holds the new file, but the folder's sync failed
};

// The file a commit replaces: the one of this status, or one that took its
// place at the name meanwhile (another save's, say) that is a regular file
// of one link and keeps just what kept holds, which a save begun again
// would replace by a rename in the same way.
struct Replacing {
  struct stat status = {};
  KeptAttributes kept;
};

class NewFile {
 public:
  // The new file for the entry's name, which must outlive this, its folder
  // open.
  explicit NewFile(const Entry& entry);
  // Drops the file, unless it was committed: removes its own name, or the
  // name itself where it was made there and the name still leads to it.
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Makes ".NAME.XXXXXX.tmp", six random letters, with O_EXCL, for reading
  // and writing, with mode under the umask; a random name that is taken is
  // followed by another.
  Made makeBeside(mode_t mode);
  // Makes the file under the name itself, with O_EXCL, and takes its lock,
  // so that a save in place of it by another program waits for this one.
  Made makeUnderName(mode_t mode);
  int fd() const { return fd_; }

  // Writes text[0..length) to the file: kNoRoom for a full disk or quota.
  Fill fill(const char* text, std::size_t length);

  // Syncs and closes the file, and syncs the folder. A file made beside the
  // name is first renamed to it: where replacing is null, only while the
  // name is free; else by an exchange with what the name holds, which must
  // then prove to be the file replaced (or is put back), or, where the file
  // system cannot exchange, once a last look finds it still there. A file
  // made under the name must still be found there.
  Commit commit(const Replacing* replacing);

 private:
  Commit rename(const Replacing* replacing);
  Commit settleExchange(const Replacing& replacing);
  Commit afterFailedRename(const Replacing* replacing) const;

  const Entry& entry_;
  Entry own_;  // its own name while it is new, in the entry's folder
  int fd_ = -1;
  bool made_ = false;  // it is there under its own name
  struct stat status_ = {};
};

#endif  // NEW_FILE_H
