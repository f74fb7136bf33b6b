#include "replace_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>

#include "in_place.h"
#include "kept_attributes.h"
#include "name_lookup.h"
#include "new_file.h"
#include "system_calls.h"

namespace {

// The file a save replaces, where it exists: opened for writing from its
// folder, and its status; and the content it is to get.
struct Target {
  Entry entry;
  int fd = -1;
  struct stat status = {};
  const char* text = nullptr;
  std::size_t length = 0;
};

// What a route came to.
enum class Outcome {
  kDone,
  kOtherRoute,  // it cannot save here, and left nothing changed: its fall-back can
  kLookAgain,   // someone made the name before anything was written: what
                // they made is opened, as the look's entry is
  kNotOpened,   // it failed before it opened or made any file
  kFailed,      // it failed once it had opened or made a file
};

// A commit that could not rename, with the name as it was, leaves the save
// to the fall-back; one that found the name moved on follows it nowhere.
Outcome outcomeOf(Commit commit) {
  switch (commit) {
    case Commit::kDone:
      return Outcome::kDone;
    case Commit::kNotRenamed:
      return Outcome::kOtherRoute;
    case Commit::kNotWritten:
    case Commit::kNameMovedOn:
    case Commit::kCannotTell:
    case Commit::kNotLasting:
    case Commit::kOldLeft:
      break;
  }
  return Outcome::kFailed;
}

// ---- The routes ----

// Plan::kRename: a new file beside the old one, given what the old one
// keeps, and renamed over it. Where it could not be made, filled for lack
// of room, made like the old one, or renamed while the name stays as it
// was, the old one is written in place instead.
Outcome replaceByRename(const Target& old) {
  Replacing replacing;
  replacing.opened = true;
  replacing.status = old.status;
  const KeptAttributes& kept = replacing.kept;
  NewFile file(old.entry);
  if (readKeptAttributes(old.fd, &replacing.kept) != 0 || file.makeBeside(0600) != Made::kMade ||
      giveBeforeData(kept, file.fd()) != 0)
    return Outcome::kOtherRoute;
  switch (file.fill(old.text, old.length)) {
    case Fill::kFilled:
      break;
    case Fill::kNoRoom:
      return Outcome::kOtherRoute;
    case Fill::kNotFilled:
      return Outcome::kFailed;
  }
  KeptAttributes given;
  if (giveAfterData(kept, file.fd()) != 0 || readKeptAttributes(file.fd(), &given) != 0 ||
      !(given == kept))
    return Outcome::kOtherRoute;
  return outcomeOf(file.commitOver(replacing));
}

// Plan::kInPlace: the opened file overwritten, once its lock is had. The
// name must lead to it before the first byte and once it is synced, or
// the save failed: it follows the name nowhere new.
Outcome writeInPlace(const Target& old) {
  if (lookAgain(old.entry, &old.status) != NameNow::kAsItWas) return Outcome::kFailed;
  if (overwrite(old.fd, old.text, old.length) != 0) return Outcome::kFailed;
  return lookAgain(old.entry, &old.status) == NameNow::kAsItWas ? Outcome::kDone : Outcome::kFailed;
}

// Plan::kStream: a device or FIFO, simply written.
Outcome writeStream(const Target& old) {
  return writeAll(old.fd, old.text, old.length, -1) == 0 ? Outcome::kDone : Outcome::kFailed;
}

// Plan::kCreate: a new file beside the name, filled, synced and given the
// name while it is free, or holds another save's file. Where no new file
// can be made beside the name, or renamed so, it is made directly instead.
Outcome createByRename(const Target& target) {
  NewFile file(target.entry);
  // The mode under the umask, unchanged, so that a folder's default ACL
  // applies as it does to any new file.
  if (file.makeBeside(0666) != Made::kMade) return Outcome::kOtherRoute;
  if (file.fill(target.text, target.length) != Fill::kFilled) return Outcome::kFailed;
  return outcomeOf(file.commitNew());
}

// Plan::kCreateDirect: the file made under its name and filled; one that
// could not be filled and synced is removed again (but where the folder is
// append-only, which keeps it empty).
Outcome createDirectly(const Target& target) {
  NewFile file(target.entry);
  switch (file.makeUnderName(0666)) {
    case Made::kMade:
      break;
    case Made::kNameTaken:
      return Outcome::kLookAgain;
    case Made::kNotMade:
      return Outcome::kNotOpened;
  }
  if (file.fill(target.text, target.length) != Fill::kFilled) return Outcome::kFailed;
  return outcomeOf(file.commitNew());
}

// ---- The plans ----

enum class Plan { kRename, kInPlace, kStream, kCreate, kCreateDirect, kNone };

struct PlanRow {
  Outcome (*run)(const Target&);
  Plan fallBack;      // the plan that saves where this one cannot
  bool waitsForLock;  // on the opened file, before anything changes
};

// One row a plan, in the order of Plan.
constexpr PlanRow kPlans[] = {
    {replaceByRename, Plan::kInPlace, false},      // a new file renamed over the old
    {writeInPlace, Plan::kNone, true},             // the opened file overwritten
    {writeStream, Plan::kNone, false},             // a device or FIFO written
    {createByRename, Plan::kCreateDirect, false},  // a new file renamed to the name
    {createDirectly, Plan::kNone, false},          // a new file made under the name
};
static_assert(std::size(kPlans) == static_cast<std::size_t>(Plan::kNone), "a row a plan");

// An append-only or immutable folder lets a new file be made in it, but
// never renamed or removed again; its flags tell beforehand.
bool folderAllowsRename(const Entry& entry) {
  const int fd = openFolderItself(entry.folder);
  if (fd < 0) return true;  // no telling; a rename that fails will say
  int flags = 0;
  const bool read = retryCall([&] { return ioctl(fd, FS_IOC_GETFLAGS, &flags); }) == 0;
  closeFile(fd);
  return !read || (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) == 0;
}

// The first plan: a rename wherever it can keep everything, in place where
// another name shares the file or the folder cannot rename.
Plan choosePlan(const Target& target) {
  const Entry& entry = target.entry;
  if (!entry.exists) return folderAllowsRename(entry) ? Plan::kCreate : Plan::kCreateDirect;
  if (!S_ISREG(target.status.st_mode)) return Plan::kStream;
  const bool renamable = target.status.st_nlink == 1 && folderAllowsRename(entry);
  return renamable ? Plan::kRename : Plan::kInPlace;
}

// ---- The guard ----

// While a route changes the file system, the signals by which a person
// ends a run are held, so that the change is finished or undone before the
// run ends; a reader that has gone (SIGPIPE) and a file-size limit
// (SIGXFSZ) make a write fail, which is reported, rather than end the run.
// Everything is put back as it was after.
class SignalGuard {
 public:
  SignalGuard() {
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&ending, signal);
    sigprocmask(SIG_BLOCK, &ending, &mask_);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &pipe_);
    sigaction(SIGXFSZ, &ignore, &fileSize_);
  }
  ~SignalGuard() {
    sigaction(SIGXFSZ, &fileSize_, nullptr);
    sigaction(SIGPIPE, &pipe_, nullptr);
    sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  sigset_t mask_ = {};
  struct sigaction pipe_ = {};
  struct sigaction fileSize_ = {};
};

// The save of an opened or new target: its first plan, then the fall-back
// of each plan that cannot save here. Each route runs under the guard; a
// wait for another program's lock comes before it, so that a signal still
// ends a run that waits.
Outcome runPlans(const Target& target) {
  const Plan first = choosePlan(target);
  for (Plan plan = first;;) {
    const PlanRow& row = kPlans[static_cast<int>(plan)];
    if (row.waitsForLock) lockFile(target.fd, Lock::kWait);
    Outcome outcome = Outcome::kFailed;
    {
      const SignalGuard guard;
      outcome = row.run(target);
    }
    // A fall-back runs once the save has begun: a name made meanwhile is
    // not followed.
    if (outcome == Outcome::kLookAgain && plan != first) return Outcome::kFailed;
    if (outcome != Outcome::kOtherRoute || row.fallBack == Plan::kNone) return outcome;
    plan = row.fallBack;
  }
}

// ---- The look and the open ----

// What opening the entry that the look found came to.
enum class Opened {
  kOpened,   // the target is open, or is a new name with nothing to open
  kGone,     // the name was removed meanwhile: it is free now
  kRefused,  // it cannot be opened, or may not be taken
};

// Opens the entry, following nothing more: whatever file is there now is
// the target, its status the opened one's, the sticky rule applied to it.
Opened openTarget(Target* target) {
  const Entry& entry = target->entry;
  if (target->fd >= 0) closeFile(target->fd);
  target->fd = -1;
  if (!entry.exists) return Opened::kOpened;
  target->fd = retryCall([&] {
    return openat(entry.folder, entry.name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (target->fd < 0) return errno == ENOENT ? Opened::kGone : Opened::kRefused;
  if (statusOf(target->fd, &target->status) != 0) return Opened::kRefused;
  // Another save may have replaced and removed it right after the opening.
  if (target->status.st_nlink == 0) return Opened::kGone;
  return stickyRuleAllowsOpened(entry, target->status) ? Opened::kOpened : Opened::kRefused;
}

void closeTarget(Target* target) {
  if (target->fd >= 0) closeFile(target->fd);
  if (target->entry.folder >= 0) closeFile(target->entry.folder);
}

// The opening of the entry tried at most, where others keep removing and
// making the name before anything is written.
constexpr int kOpenings = 4;

}  // namespace

Replace replaceFile(const char* path, const char* text, std::size_t length) {
  Target target;
  target.text = text;
  target.length = length;
  if (lookUpName(path, &target.entry) != 0) return Replace::kCannotOpen;
  // After the look, the entry it found is opened again where it is removed
  // or made meanwhile, in the same folder and following nothing.
  Outcome outcome = Outcome::kLookAgain;
  for (int opening = 0; opening < kOpenings && outcome == Outcome::kLookAgain; ++opening) {
    switch (openTarget(&target)) {
      case Opened::kOpened:
        outcome = runPlans(target);
        target.entry.exists = outcome == Outcome::kLookAgain;  // made meanwhile
        break;
      case Opened::kGone:
        target.entry.exists = false;
        break;
      case Opened::kRefused:
        outcome = Outcome::kNotOpened;
        break;
    }
  }
  closeTarget(&target);
  switch (outcome) {
    case Outcome::kDone:
      return Replace::kDone;
    case Outcome::kLookAgain:  // made and removed at every opening: nothing written
    case Outcome::kNotOpened:
      return Replace::kCannotOpen;
    case Outcome::kOtherRoute:
    case Outcome::kFailed:
      break;
  }
  return Replace::kCannotWrite;
}
