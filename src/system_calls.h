#ifndef SYSTEM_CALLS_H
#define SYSTEM_CALLS_H

// The small steps of system calls that the save, the look-up of a name and
// the reading of a score file share. Each retries a call that a signal
// interrupted. Those that do something to a file (close, write, sync,
// status, syncFolder) return 0 or the errno of what failed; the others say
// what they return.

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

// Calls call() again for as long as it fails with EINTR, as coreutils'
// safe_read does, and returns its last result; errno tells a failure.
template <typename Call>
auto retryCall(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) result = call();
  return result;
}

// The errno of the call that just failed; EIO where it set none.
int lastError();

// Closes fd. A close that a signal interrupted has still closed it, as
// Linux always does.
int closeFile(int fd);

// Writes all of text at offset, or at the file's position when offset is
// negative; a write that writes nothing is EIO.
int writeAll(int fd, const char* text, std::size_t length, off_t offset);

int syncFile(int fd);

int statusOf(int fd, struct stat* status);

// The folder that an O_PATH descriptor holds, opened for what such a
// descriptor cannot do (read its flags, list it, sync it): a descriptor,
// or -1 with errno set.
int openFolderItself(int folder);

// Makes the entries of that folder last: one renamed or made there. A
// folder that cannot be opened for it, or a file system that cannot sync
// folders, leaves it as it is.
int syncFolder(int folder);

// Locks the whole file fd for writing, so that two saves of one file follow
// one another: kWait waits for another program's lock, kTake takes the lock
// only where no one holds it. False where someone else holds it; where the
// file system has no locks (ENOLCK), or the wait fails, the save goes on
// unlocked, and that is true.
enum class Lock { kWait, kTake };
bool lockFile(int fd, Lock how);

// Whether two statuses are of one file.
bool sameFile(const struct stat& one, const struct stat& other);

#endif  // SYSTEM_CALLS_H
