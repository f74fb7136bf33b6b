/*
 * Gives up root for kNobody, groups first, because changing them needs root's rights.
 */
#include "other_user.h"

#include <grp.h>

void dropPrivileges() {
  if (!kRoot) return;
  const gid_t groups[] = {kMemberGroup};
  if (setgroups(1, groups) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
      setresuid(kNobody, kNobody, kNobody) != 0)
    _exit(kCannotDrop);
}
