#ifndef RETRY_CALL_H
#define RETRY_CALL_H

// One way to retry a system call that a signal interrupted.

#include <cerrno>

// Calls call() again for as long as it fails with EINTR, as coreutils'
// safe_read does, and returns its last result; errno tells a failure.
template <typename Call>
auto retryCall(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) result = call();
  return result;
}

#endif  // RETRY_CALL_H
