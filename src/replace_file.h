#ifndef REPLACE_FILE_H
#define REPLACE_FILE_H

// Replacing a file's content safely: the file the name leads to, and no
// other, gets the new content whole or keeps the old, with everything its
// user set on it.

#include <cstddef>

enum class Replace {
  kDone,
  kCannotOpen,   // the name could neither be opened for writing nor made
  kCannotWrite,  // a file was opened or made, but a write, sync or rename failed
};

// Puts text[0..length) in the file that path leads to, and makes the file
// if it does not exist; kDone only where the name then leads to the file
// that holds it.
//
// The look: the name is looked up once (see name_lookup.h), and in a
// sticky folder that everyone may write another user's link, or any other
// entry of theirs but a folder, is refused. The entry it ends at is then
// opened in its folder, following nothing: whatever file is there then is
// the target; a name removed in between is free, and one made in between
// is opened so, at most four times in all. No folder is looked up again.
//
// The routes: the new content goes into a new file beside the old one,
// renamed over it once synced, where the new file keeps all that a save
// keeps (see kept_attributes.h); elsewhere (hard links, another user's
// file, a folder that refuses, a device or FIFO) the opened file is written
// in place, with room for the new content made first.
//
// Once the target is open, the save follows nothing new: where the name
// has moved on, the new file takes it only where it is free or holds
// another save's file (see new_file.h); a write in place goes ahead only
// while the name leads to the opened file, before its first byte and once
// synced. Anything else at the name is left as it is, and kCannotWrite.
//
// Signals: those that end a run are held while the file system is
// changed, from the first change until it is finished or undone, so that a
// run ends with the file whole, old or new, and nothing else left; a wait
// for another program's lock on the file comes before that, and those
// signals end it. On failure the old content stays whole, to its length,
// but for an in-place write that fails once the old bytes are being
// overwritten, which is rare.
Replace replaceFile(const char* path, const char* text, std::size_t length);

#endif  // REPLACE_FILE_H
