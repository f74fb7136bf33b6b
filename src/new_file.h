#ifndef NEW_FILE_H
#define NEW_FILE_H

// A new file, the way a save brings new content under a name: made beside
// the name under a name of its own that no one else can have opened, or,
// where that cannot be, under the name itself; filled; then committed under
// the name or dropped, the only way it goes.
//
// The calling sequence: makeBeside (or makeUnderName), fill, then one
// commit: commitNew where the name was free at the save's first look,
// commitOver where it held the file that the save opened. Whatever is not
// committed is dropped by the destructor.
//
// Once begun, a commit follows nothing new: the new file takes the name
// only where the name is free, or holds what the Replacing may replace
// (the file the save opened, or another save's file); anything else at
// the name stays, and the commit says so.
//
// The states, and what the destructor does in each:
// - kNone: nothing made, or nothing left to undo: nothing.
// - kBeside: under its own name beside the name: that name is removed
//   while it still holds this file.
// - kUnderName: made under the name itself: the name is removed while it
//   still leads to this file, or where that cannot be told.
// - kExchanged: at the name, what the name held under its own name, not
//   yet settled: nothing (neither is known to be this save's to remove).
// - kCommitted: the name holds it: nothing.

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
  kNotRenamed,   // the rename failed, and the name is as it was
  kNameMovedOn,  // the name holds what the new file may not replace, or no
                 // longer leads to the file made under it: nothing replaced
  kCannotTell,   // what the name holds cannot be told: nothing replaced
  kNotLasting,   // the name holds the new file, but the folder's sync failed
  kOldLeft,      // the name holds the new file, but the file it replaced
                 // could not be removed from the new file's own name
};

// What the name holds, as a Replacing judges it.
enum class NameHolds {
  kNothing,      // the name is free
  kReplaceable,  // what the new file may take the name from
  kOther,        // anything else: a link, a FIFO, a file of two links or of
                 // another owner, mode or attribute
  kCannotTell,
};

// What a new file may take a name from: the file the save opened there,
// where it opened one, or another save's file, which is a regular file of
// one link keeping just what kept holds (what the opened file keeps, or for
// a new name what the new file itself got).
struct Replacing {
  bool opened = false;
  struct stat status = {};  // the opened file's
  KeptAttributes kept;

  // What the entry name in folder holds now, following nothing.
  NameHolds at(int folder, const std::string& name) const;
};

enum class NewState { kNone, kBeside, kUnderName, kExchanged, kCommitted };

class NewFile {
 public:
  // The new file for the entry's name, which must outlive this, its folder
  // open.
  explicit NewFile(const Entry& entry);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Makes ".NAME.XXXXXX.tmp", six random letters, with O_EXCL, for reading
  // and writing, with mode under the umask; NAME is cut short where the
  // whole would be too long for the folder's file system. A random name
  // that is taken is followed by another.
  Made makeBeside(mode_t mode);
  // Makes the file under the name itself, with O_EXCL, and takes its lock,
  // so that a save in place of it by another program waits for this one.
  // One that cannot be looked at once made is removed again.
  Made makeUnderName(mode_t mode);
  int fd() const { return fd_; }

  // Writes text[0..length) to the file: kNoRoom for a full disk or quota.
  Fill fill(const char* text, std::size_t length);

  // Syncs and closes the file, gives it the name, and syncs the folder:
  // for a file made beside a name that was free at the first look, by a
  // rename that replaces nothing, or, where another save's file has taken
  // the name meanwhile, as commitOver replaces it; for a file made under
  // the name, once the name is found to lead to it still.
  Commit commitNew();
  // Syncs and closes the file made beside the name, and gives it the name
  // in place of what replacing may replace: by an exchange of the two
  // names, after which what came back must prove replaceable or goes back,
  // or, where the file system cannot exchange, by a rename right after a
  // last look; where the name is free now, by a rename that replaces
  // nothing. kNotRenamed where the rename fails with the name as it was.
  Commit commitOver(const Replacing& replacing);

 private:
  bool syncAndClose();
  Commit takeName(const Replacing& replacing);
  NameNow afterFailedRename(const Replacing& replacing) const;
  Commit settleExchange(const Replacing& replacing);
  Commit finish(Commit done);
  int renameTo(unsigned flags) const;
  int removeName(const std::string& name) const;

  const Entry& entry_;
  Entry own_;  // its own name, in the entry's folder
  int fd_ = -1;
  NewState state_ = NewState::kNone;
  struct stat status_ = {};
};

#endif  // NEW_FILE_H
