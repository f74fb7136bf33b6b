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

// Puts text[0..length) in the file that path leads to, following symbolic
// links, and makes the file if it does not exist. The new content goes into
// a new file beside it, renamed over it once synced, where that keeps the
// file's owner, group, mode and extended attributes; elsewhere (hard links,
// another user's file, a folder that refuses, a device or FIFO) the opened
// file is written in place, with room for the new content made first. On
// failure the old content stays whole, but for an in-place write that fails
// midway, which is rare.
Replace replaceFile(const char* path, const char* text, std::size_t length);

#endif  // REPLACE_FILE_H
