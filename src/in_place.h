#ifndef IN_PLACE_H
#define IN_PLACE_H

// Writing a regular file in place, where a new file cannot take its
// place: under a lock, with room for the new content made first.

#include <cstddef>

// Waits for another save's lock on the file, then takes it, so that two
// saves of one file follow one another. Where the file system has no locks
// (ENOLCK), the save goes on.
void lockFile(int fd);

// Overwrites the regular file fd, locked, with text[0..length), cut to its
// length and synced: the way that keeps everything a rename would lose.
// Room is reserved first, or where the file system cannot reserve it the
// part past the old end written first, so that a failure before the old
// bytes are overwritten leaves them, to their length. 0 or an errno.
int overwrite(int fd, const char* text, std::size_t length);

#endif  // IN_PLACE_H
