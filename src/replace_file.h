#ifndef REPLACE_FILE_H
#define REPLACE_FILE_H

// Replacing a file's content safely: the new content goes into a new file
// beside it, which is synced and then renamed over it, so the old content
// stays whole until the new one is complete.

#include <cstddef>

enum class Replace {
  kDone,
  kCannotOpen,   // no new file, nor the file itself, could be opened for writing
  kCannotWrite,  // a write, sync, close or rename failed
};

// Puts text[0..length) in the named file, which is made if it does not
// exist. A replaced file keeps its permissions, and its owner where that may
// be set; a symbolic link stays a link. A file the user may not write is not
// replaced. On failure the file is left as it was, with one exception: where
// a rename would change what the name means (a device or FIFO, a file with
// more than one link, a folder that admits no new file), the file is written
// in place.
Replace replaceFile(const char* path, const char* text, std::size_t length);

#endif  // REPLACE_FILE_H
