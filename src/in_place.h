#ifndef IN_PLACE_H
#define IN_PLACE_H

// Writing a regular file in place, where a new file cannot take its
// place: under its lock, with room for the new content made first.

#include <cstddef>

// Overwrites the regular file fd, locked, with text[0..length), cut to its
// length and synced: the way that keeps everything a rename would lose.
// Room is reserved first, or where the file system cannot reserve it the
// part past the old end written first, so that a failure before the old
// bytes are overwritten leaves them, to their length. 0 or an errno.
int overwrite(int fd, const char* text, std::size_t length);

#endif  // IN_PLACE_H
