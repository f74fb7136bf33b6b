// Save tests: a name that moves on once the save has begun (another
// program renames, removes, makes or swaps it, a FUSE file system moves the
// open file aside): the save follows nothing new, replaces nothing but the
// file it opened or another save's, removes nothing but its own, and says
// it saved only where the name holds the scores.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "save_fixture.h"

namespace {

namespace fs = std::filesystem;

// Whether a traced call names the entry name in a folder.
bool names(const Call& call, const std::string& name) {
  return call.line.find(", \"" + name + "\", ") != std::string::npos;
}

// The hidden files a save leaves beside the names of a folder: none, where
// it kept its promise.
std::vector<std::string> hiddenIn(const std::string& folder) {
  std::vector<std::string> hidden;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') hidden.push_back(name);
  }
  return hidden;
}

// ---- What another program puts at the name once the save has begun ----

// The routes of a save to d/f, in a folder that another user owns: f of
// one link, replaced by a rename; f of two links, written in place; f new,
// made by a rename; and f new in a folder that refuses the rename, made
// directly.
struct SwapRoute {
  const char* name;
  bool exists;
  bool linked;
  std::vector<std::string> options;  // strace's, besides the stop
};
void PrintTo(const SwapRoute& route, std::ostream* out) { *out << route.name; }

const SwapRoute kSwapRoutes[] = {
    {"Rename", true, false, {}},
    {"InPlace", true, true, {}},
    {"NewName", false, false, {}},
    {"MadeDirectly", false, false, {"-e", "inject=renameat2:error=EPERM"}},
};

// What that other user swaps in at the name: a link to root's own file, a
// chain of relative links to it, a file of a mode of its own, a file of two
// links, a FIFO.
enum class Swap { kLinkToRootsFile, kChainOfLinks, kModeOfItsOwn, kTwoLinks, kFifo };
const std::pair<const char*, Swap> kSwaps[] = {{"LinkToRootsFile", Swap::kLinkToRootsFile},
                                               {"ChainOfLinks", Swap::kChainOfLinks},
                                               {"ModeOfItsOwn", Swap::kModeOfItsOwn},
                                               {"TwoLinks", Swap::kTwoLinks},
                                               {"Fifo", Swap::kFifo}};

class SwapTest : public SaveTest, public ::testing::WithParamInterface<SwapRoute> {
 protected:
  // victim/secret.txt, root's alone; d/, the other user's, with f as the
  // route has it, and the links of the chain (d/sub/l3 -> ../l2 ->
  // ../victim/secret.txt).
  void layOut() {
    const SwapRoute& route = GetParam();
    emptyFolder();
    fs::create_directory(path("victim"));
    fs::permissions(path("victim"), fs::perms(0700));
    write("victim/secret.txt", "secret\n");
    fs::permissions(path("victim/secret.txt"), fs::perms(0600));
    fs::create_directory(path("d"));
    fs::create_directory(path("d/sub"));
    fs::create_symlink("../l2", path("d/sub/l3"));
    fs::create_symlink("../victim/secret.txt", path("d/l2"));
    if (route.exists) write("d/f", "old\n");
    if (route.linked) fs::create_hard_link(path("d/f"), path("d/f.keep"));
    for (const std::string name : {"d", "d/sub", "d/sub/l3", "d/l2", "d/f", "d/f.keep"}) {
      if (fs::exists(fs::symlink_status(path(name)))) {
        ASSERT_EQ(0, lchown(path(name).c_str(), kNobody, kNobody)) << name;
      }
    }
  }

  // What the other user does while the save is stopped: f moved aside, and
  // something else of theirs put at the name.
  void swapIn(Swap swap) {
    if (fs::exists(fs::symlink_status(path("d/f")))) fs::rename(path("d/f"), path("d/f.orig"));
    switch (swap) {
      case Swap::kLinkToRootsFile:
        fs::create_symlink("../victim/secret.txt", path("d/f"));
        break;
      case Swap::kChainOfLinks:
        fs::create_symlink("sub/l3", path("d/f"));
        break;
      case Swap::kModeOfItsOwn:
        write("d/f", "theirs\n");
        fs::permissions(path("d/f"), fs::perms(0600));
        break;
      case Swap::kTwoLinks:
        write("d/f", "theirs\n");
        fs::create_hard_link(path("d/f"), path("d/theirs.keep"));
        break;
      case Swap::kFifo:
        ASSERT_EQ(0, mkfifo(path("d/f").c_str(), 0644));
        break;
    }
    ASSERT_EQ(0, lchown(path("d/f").c_str(), kNobody, kNobody));
  }

  // The entry that was swapped in, as it was made.
  void expectSwappedInUntouched(Swap swap) {
    const struct stat status = statusOfEntry(path("d/f"));
    EXPECT_EQ(kNobody, status.st_uid);
    switch (swap) {
      case Swap::kLinkToRootsFile:
        EXPECT_EQ("../victim/secret.txt", fs::read_symlink(path("d/f")).string());
        break;
      case Swap::kChainOfLinks:
        EXPECT_EQ("sub/l3", fs::read_symlink(path("d/f")).string());
        break;
      case Swap::kModeOfItsOwn:
        EXPECT_EQ(S_IFREG | 0600, status.st_mode);
        EXPECT_EQ("theirs\n", readFile(path("d/f")));
        break;
      case Swap::kTwoLinks:
        EXPECT_EQ(2U, status.st_nlink);
        EXPECT_EQ("theirs\n", readFile(path("d/f")));
        break;
      case Swap::kFifo:
        EXPECT_TRUE(S_ISFIFO(status.st_mode));
        break;
    }
  }

  static struct stat statusOfEntry(const std::string& name) {
    struct stat status = {};
    lstat(name.c_str(), &status);
    return status;
  }

  // The calls after which the save finds f moved on, stopped there (strace
  // stops a program right after the call): from its opening of f (or,
  // where f is new, its look at it) to the call before its last that names
  // f, the rename that gives the new file the name or the last look at it.
  std::vector<Call> callsOnceBegun(const std::string& input) {
    const std::vector<Call> calls = callsOfTheSave(input, {programUnderTest()}, GetParam().options);
    const auto isOpen = [](const Call& call) {
      return call.name == "openat" && names(call, "f") &&
             call.line.find("O_CREAT") == std::string::npos;
    };
    const auto isLook = [](const Call& call) {
      return call.name == "newfstatat" && names(call, "f");
    };
    auto begin = std::find_if(calls.begin(), calls.end(), isOpen);
    if (begin == calls.end()) begin = std::find_if(calls.begin(), calls.end(), isLook);
    auto last = std::find_if(calls.rbegin(), calls.rend(),
                             [](const Call& call) { return names(call, "f"); });
    if (begin == calls.end() || last == calls.rend() || begin >= last.base() - 1) return {};
    return std::vector<Call>(begin, last.base() - 1);
  }
};

// Root saves d/f in a folder that another user owns. Stopped after each
// call from its opening of f to its rename onto f (or its last look at f), the
// save finds that the other user has put something else at the name: a
// link to root's own file or a chain of links to it, a file of another
// mode or of two links, a FIFO. Nothing is followed, replaced or written:
// root's file and the swapped-in entry are untouched, the save says
// "Error writing file" and asks again, and nothing is left beside the
// name. (Only the trace can tell those moments apart.)
TEST_P(SwapTest, SomethingElseSwappedInOnceBegun) {
  if (!kRoot) GTEST_SKIP() << "needs root, to make files of another user";
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  const SwapRoute& route = GetParam();
  const std::string input = saveFiveTo({"d/f"}) + "n\n";
  layOut();
  const std::vector<Call> calls = callsOnceBegun(input);
  ASSERT_GT(calls.size(), 3U);
  for (const auto& [swapName, swap] : kSwaps) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(swapName) + " at " + call.line);
      layOut();
      std::vector<std::string> stop = route.options;
      const std::vector<std::string> at = atCall(call, "signal=SIGSTOP");
      stop.insert(stop.end(), at.begin(), at.end());
      // One injection a call: the refused rename stops there too.
      if (call.name == "renameat2" && !route.options.empty())
        stop = atCall(call, "error=EPERM:signal=SIGSTOP");
      Session session;
      const pid_t stopped = startStopped(stop, route.name, input, &session);
      ASSERT_GT(stopped, 0);
      swapIn(swap);
      kill(stopped, SIGCONT);
      EXPECT_EQ(0, finishSession(&session, 5000));
      EXPECT_EQ(fiveNotWritten("d/f"), session.seen);
      EXPECT_EQ("secret\n", readFile(path("victim/secret.txt")));
      EXPECT_EQ(S_IFREG | 0600, statusOfEntry(path("victim/secret.txt")).st_mode);
      expectSwappedInUntouched(swap);
      EXPECT_EQ(std::vector<std::string>{}, hiddenIn(path("d")));
      if (route.exists && !route.linked) {
        EXPECT_EQ("old\n", readFile(path("d/f.orig")));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, SwapTest, ::testing::ValuesIn(kSwapRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What the save leaves to others ----

// A file the save made and does not commit is removed only while its name
// still holds it: where another program has put a file of its own there
// meanwhile (the new file's own name beside the name, or the name itself
// for a file made under it), the save's sync fails, and that file
// survives.
TEST_F(SaveTest, NewFileLeftWhereAnotherProgramPutItsOwn) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool underTheName;
  };
  const Case cases[] = {
      {"Beside", {"-e", "inject=fsync:error=EIO:signal=SIGSTOP:when=1"}, false},
      {"UnderTheName",
       {"-e", "inject=renameat2:error=EPERM", "-e", "inject=fsync:error=EIO:signal=SIGSTOP:when=2"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptyFolder();
    Session session;
    const pid_t stopped =
        startStopped(c.options, c.name, saveFiveTo({"new.txt"}) + "n\n", &session);
    ASSERT_GT(stopped, 0);
    const std::vector<std::string> hidden = hiddenIn(dir_);
    const std::string taken = c.underTheName ? "new.txt" : hidden.empty() ? "" : hidden[0];
    ASSERT_FALSE(taken.empty()) << "no new file to take the name of";
    write("theirs.new", "theirs\n");
    fs::rename(path("theirs.new"), path(taken));
    kill(stopped, SIGCONT);
    EXPECT_EQ(0, finishSession(&session, 5000));
    EXPECT_EQ(fiveNotWritten("new.txt"), session.seen);
    EXPECT_EQ((Files{{taken, "theirs\n"}}), listFolder(dir_))
        << "another program's file was removed";
  }
}

// The old file, under the new file's own name after the exchange, cannot
// be removed: the name holds the scores, and the save says that something
// failed, rather than leave the old scores behind without a word.
TEST_F(SaveTest, OldFileThatCannotBeRemovedAfterTheExchange) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  write("old.txt", "old\n");
  const std::vector<Call> calls = callsOfTheSave(saveFiveTo({"old.txt"}));
  const auto exchange = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
    return call.line.find("RENAME_EXCHANGE") != std::string::npos;
  });
  const auto removal =
      std::find_if(exchange, calls.end(), [](const Call& call) { return call.name == "unlinkat"; });
  ASSERT_NE(calls.end(), removal);
  write("old.txt", "old\n");
  const std::vector<std::string> traced =
      underStrace(programUnderTest(), atCall(*removal, "error=EIO"));
  const RunResult r = runCommand(traced, dir_, saveFiveTo({"old.txt"}) + "n\n");
  EXPECT_EQ(fiveNotWritten("old.txt"), r.out);
  EXPECT_EQ("5\n", readFile(path("old.txt")));
  const std::vector<std::string> hidden = hiddenIn(dir_);
  ASSERT_EQ(1U, hidden.size());
  EXPECT_EQ("old\n", readFile(path(hidden[0])));
}

// A file made directly under the name whose status cannot be had right
// after: "Error opening file", and the file made is not left there empty.
TEST_F(SaveTest, StatusOfAFileMadeUnderItsNameThatFails) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  const std::vector<std::string> refused = {"-e", "inject=renameat2:error=EPERM"};
  const std::vector<Call> calls =
      callsOfTheSave(saveFiveTo({"new.txt"}), {programUnderTest()}, refused);
  const auto making = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
    return names(call, "new.txt") && call.line.find("O_CREAT") != std::string::npos;
  });
  ASSERT_NE(calls.end(), making);
  ASSERT_NE(calls.end(), making + 1);
  const Call status = *(making + 1);
  ASSERT_NE(std::string::npos, status.line.find("stat")) << status.line;
  for (const char* error : {"EIO", "EACCES", "ENOMEM", "EOVERFLOW", "ENOENT"}) {
    SCOPED_TRACE(error);
    emptyFolder();
    std::vector<std::string> options = refused;
    const std::vector<std::string> at = atCall(status, std::string("error=") + error);
    options.insert(options.end(), at.begin(), at.end());
    const RunResult r =
        runCommand(underStrace(programUnderTest(), options), dir_, saveFiveTo({"new.txt"}) + "n\n");
    EXPECT_EQ(fiveRefused("new.txt"), r.out);
    EXPECT_EQ(Files{}, listFolder(dir_)) << "the file made was left";
  }
}

// What came back from the name at the exchange (a link, here: the save,
// stopped after its last look, finds it swapped in) is not the save's to
// replace, so it goes back. Between the two exchanges another program
// renames a file of its own onto the name, which the second exchange moves
// under the new file's own name; or the second exchange fails, and the
// link stays there. Either is not the save's to remove: it survives under
// that name, and the save says it failed.
TEST_F(SaveTest, WhatCameBackAtTheExchangeGoesBack) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  write("old.txt", "old\n");
  const std::string input = saveFiveTo({"old.txt"}) + "n\n";
  const std::vector<Call> calls = callsOfTheSave(input);
  const auto exchange = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
    return call.line.find("RENAME_EXCHANGE") != std::string::npos;
  });
  ASSERT_NE(calls.end(), exchange);
  ASSERT_NE(calls.begin(), exchange);
  for (const bool backFails : {false, true}) {
    SCOPED_TRACE(backFails ? "the exchange back fails" : "another file renamed onto the name");
    emptyFolder();
    write("old.txt", "old\n");
    std::vector<std::string> stops = atCall(*(exchange - 1), "signal=SIGSTOP");
    const std::vector<std::string> then =
        backFails ? std::vector<std::string>{"-e", "inject=renameat2:error=EIO:when=" +
                                                       std::to_string(exchange->nth + 1)}
                  : atCall(*exchange, "signal=SIGSTOP");
    stops.insert(stops.end(), then.begin(), then.end());
    const std::string log = backFails ? "back-fails" : "exchanged-back";
    Session session;
    const pid_t stopped = startStopped(stops, log, input, &session);
    ASSERT_GT(stopped, 0);
    fs::rename(path("old.txt"), path("moved.txt"));
    fs::create_symlink("moved.txt", path("old.txt"));
    kill(stopped, SIGCONT);
    if (!backFails) {
      ASSERT_GT(waitForStoppedChild(session, logs() + "/" + log, 5000, 2), 0);
      write("theirs.new", "theirs\n");
      fs::rename(path("theirs.new"), path("old.txt"));
      kill(stopped, SIGCONT);
    }
    EXPECT_EQ(0, finishSession(&session, 5000));
    EXPECT_EQ(fiveNotWritten("old.txt"), session.seen);
    EXPECT_EQ("old\n", readFile(path("moved.txt")));
    const std::vector<std::string> hidden = hiddenIn(dir_);
    ASSERT_EQ(1U, hidden.size());
    if (backFails) {
      EXPECT_TRUE(fs::is_symlink(path(hidden[0]))) << "another program's link was removed";
      EXPECT_EQ("moved.txt", fs::read_symlink(path(hidden[0])).string());
    } else {
      EXPECT_EQ("theirs\n", readFile(path(hidden[0]))) << "another program's file was removed";
      EXPECT_TRUE(fs::is_symlink(path("old.txt")));
    }
  }
}

// A file the save has just made under its name (its rename refused), that
// another save finds and locks first, is that save's to write: this one
// writes nothing into it, leaves it there, and says it could not write.
TEST_F(SaveTest, FileMadeUnderItsNameLockedByAnotherSave) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  const std::vector<std::string> refused = {"-e", "inject=renameat2:error=EPERM"};
  const std::string input = saveFiveTo({"new.txt"}) + "n\n";
  const std::vector<Call> calls = callsOfTheSave(input, {programUnderTest()}, refused);
  const auto making = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
    return names(call, "new.txt") && call.line.find("O_CREAT") != std::string::npos;
  });
  ASSERT_NE(calls.end(), making);
  emptyFolder();
  std::vector<std::string> stop = refused;
  const std::vector<std::string> at = atCall(*making, "signal=SIGSTOP");
  stop.insert(stop.end(), at.begin(), at.end());
  Session session;
  const pid_t stopped = startStopped(stop, "locked", input, &session);
  ASSERT_GT(stopped, 0);
  const int other = holdWriteLock(path("new.txt"));
  ASSERT_GE(other, 0);  // cppcheck-suppress resourceLeak
  kill(stopped, SIGCONT);
  EXPECT_EQ(0, finishSession(&session, 5000));
  close(other);
  EXPECT_EQ(fiveNotWritten("new.txt"), session.seen);
  EXPECT_EQ((Files{{"new.txt", ""}}), listFolder(dir_));
}

// In a folder that admits no rename (append-only), where a new name is made
// directly, someone makes the name right before the save makes it: the save
// goes on with that file, found where its look ended and following nothing,
// and writes it in place.
TEST_F(SaveTest, NameMadeJustBeforeItIsMadeDirectly) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  fs::create_directory(path("log"));
  if (!setAppendOnly(path("log"), true))
    GTEST_SKIP() << "an append-only folder needs root and a file system with file flags";
  const std::string input = saveFiveTo({"log/new.txt"});
  const std::vector<Call> calls = callsOfTheSave(input);
  const auto making = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
    return names(call, "new.txt") && call.line.find("O_CREAT") != std::string::npos;
  });
  ASSERT_NE(calls.end(), making);
  ASSERT_NE(calls.begin(), making);
  setAppendOnly(path("log"), false);
  fs::remove(path("log/new.txt"));
  ASSERT_TRUE(setAppendOnly(path("log"), true));
  Session session;
  const pid_t stopped =
      startStopped(atCall(*(making - 1), "signal=SIGSTOP"), "made-before", input, &session);
  ASSERT_GT(stopped, 0);
  write("log/new.txt", "theirs\n");
  const ino_t theirs = statusOf(path("log/new.txt")).st_ino;
  kill(stopped, SIGCONT);
  EXPECT_EQ(0, finishSession(&session, 5000));
  EXPECT_EQ(kFiveTyped + kSaveName, session.seen);
  EXPECT_EQ("5\n", readFile(path("log/new.txt")));
  EXPECT_EQ(theirs, statusOf(path("log/new.txt")).st_ino);
}

// A look at the name that fails (an I/O error), the last one before the
// exchange or a write in place's last one: the save cannot tell what the
// name holds, and says so; a file to be replaced keeps its content.
TEST_F(SaveTest, LookAtTheNameThatFails) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  struct Case {
    const char* name;
    std::string file;
    std::string after;  // what the file holds then
  };
  const Case cases[] = {{"BeforeTheExchange", "old.txt", "old\n"},
                        {"InPlaceOnceWritten", "a.txt", "5\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptyFolder();
    writeOneAndTwoLinks();
    const std::string input = saveFiveTo({c.file}) + "n\n";
    const std::vector<Call> calls = callsOfTheSave(input);
    const auto last = std::find_if(calls.rbegin(), calls.rend(), [&c](const Call& call) {
      return call.name == "newfstatat" && names(call, c.file);
    });
    ASSERT_NE(calls.rend(), last);
    write("old.txt", "old\n");
    write("a.txt", "old\n");
    const ino_t before = statusOf(path(c.file)).st_ino;
    const RunResult r =
        runCommand(underStrace(programUnderTest(), atCall(*last, "error=EIO")), dir_, input);
    EXPECT_EQ(fiveNotWritten(c.file), r.out);
    EXPECT_EQ(c.after, readFile(path(c.file)));
    EXPECT_EQ(before, statusOf(path(c.file)).st_ino);
    EXPECT_EQ(std::vector<std::string>{}, hiddenIn(dir_));
  }
}

// ---- The name moved on while the save is held ----

// A save in place whose name moves on while it waits for another
// program's lock on the file: nothing is written, the file's other name
// keeps its content, and the save says so.
TEST_F(SaveTest, NameMovesOnWhileAnInPlaceSaveWaits) {
  write("old.txt", "old\n");
  fs::create_hard_link(path("old.txt"), path("keep.txt"));
  const int held = holdWriteLock(path("old.txt"));
  ASSERT_GE(held, 0);  // cppcheck-suppress resourceLeak
  Session session;
  ASSERT_TRUE(startSession(programUnderTest(), dir_, &session));  // cppcheck-suppress resourceLeak
  const std::string input = saveFiveTo({"old.txt"}) + "n\n";
  ASSERT_TRUE(sendInput(&session, input));  // cppcheck-suppress resourceLeak
  pid_t waiting = -1;
  for (int i = 0; i < 5000 && waiting < 0; ++i) {
    waiting = lockWaiter(statusOf(path("old.txt")).st_ino);
    if (waiting < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(waiting, 0) << readFile("/proc/locks");  // cppcheck-suppress resourceLeak
  write("theirs.new", "theirs\n");
  fs::rename(path("theirs.new"), path("old.txt"));
  close(held);
  EXPECT_EQ(0, finishSession(&session, 5000));
  EXPECT_EQ(fiveNotWritten("old.txt"), session.seen);
  EXPECT_EQ((Files{{"keep.txt", "old\n"}, {"old.txt", "theirs\n"}}), listFolder(dir_));
}

// While the save is held once its data is synced (a slow disk, a stopped
// process), someone renames a file of theirs onto the name, or removes the
// name. A new file takes a name that is free, and one that holds a file
// like the old one, as another save's would be; a write in place, whose
// file the name has left, and a file made under the name that the name no
// longer leads to, say they failed. A file being replaced that the name
// left keeps its old content for a reader who has it open.
TEST_F(SaveTest, NameReplacedOrRemovedWhileTheSaveIsHeld) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  const std::vector<std::string> held = {"-e", "inject=fsync:signal=SIGSTOP:when=1"};
  std::vector<std::string> heldDirect = {"-e", "inject=renameat2:error=EPERM", "-e",
                                         "inject=fsync:signal=SIGSTOP:when=2"};
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> stop;
    bool removed;         // else another file is renamed onto it
    bool saved;           // else "Error writing file"
    std::string earlier;  // what a reader of the file before the save reads after; empty for none
  };
  const Case cases[] = {
      {"RenameReplaced", "old.txt", held, false, true, "old\n"},
      {"RenameRemoved", "old.txt", held, true, true, "old\n"},
      {"InPlaceReplaced", "a.txt", held, false, false, "5\n"},
      {"InPlaceRemoved", "a.txt", held, true, false, "5\n"},
      {"NewNameReplaced", "new.txt", held, false, true, ""},
      {"MadeDirectlyReplaced", "new.txt", heldDirect, false, false, ""},
      {"MadeDirectlyRemoved", "new.txt", heldDirect, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptyFolder();
    writeOneAndTwoLinks();
    const int reader = c.earlier.empty() ? -1 : open(path(c.file).c_str(), O_RDONLY);
    Session session;
    const pid_t stopped = startStopped(c.stop, c.name, saveFiveTo({c.file}) + "n\n", &session);
    ASSERT_GT(stopped, 0);
    Files expected = listFolder(dir_);
    for (auto entry = expected.begin(); entry != expected.end();)
      entry = entry->first[0] == '.' ? expected.erase(entry) : std::next(entry);
    if (c.removed) {
      fs::remove(path(c.file));
      expected.erase(c.file);
    } else {
      write("theirs.new", "theirs\n");
      fs::rename(path("theirs.new"), path(c.file));
      expected[c.file] = "theirs\n";
    }
    kill(stopped, SIGCONT);
    EXPECT_EQ(0, finishSession(&session, 5000));
    if (c.saved) {
      EXPECT_EQ(kFiveTyped + kSaveName, session.seen);
      expected[c.file] = "5\n";
    } else {
      EXPECT_EQ(fiveNotWritten(c.file), session.seen);
    }
    if (c.file == "a.txt") expected["b.txt"] = "5\n";
    EXPECT_EQ(expected, listFolder(dir_));
    if (reader >= 0) {
      char earlier[16] = {};
      EXPECT_EQ(c.earlier, std::string(earlier, std::max<ssize_t>(
                                                    0, pread(reader, earlier, sizeof earlier, 0))));
      close(reader);
    }
  }
}

// A file that someone makes under a new name while the save fills its new
// file: one made as the save's own would be (another save's) is replaced;
// one of a mode of its own is not, and the save says so.
TEST_F(SaveTest, NameMadeMeanwhile) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  for (const fs::perms mode : {fs::perms(0644), fs::perms(0600)}) {
    const bool likeTheSaves = mode == fs::perms(0644);
    SCOPED_TRACE(likeTheSaves ? "like the save's" : "of its own mode");
    emptyFolder();
    Session session;
    const pid_t stopped =
        startStopped({"-e", "inject=fsync:signal=SIGSTOP:when=1"}, likeTheSaves ? "like" : "own",
                     saveFiveTo({"new.txt"}) + "n\n", &session);
    ASSERT_GT(stopped, 0);
    write("theirs.new", "theirs\n");
    fs::permissions(path("theirs.new"), mode);
    fs::rename(path("theirs.new"), path("new.txt"));
    kill(stopped, SIGCONT);
    EXPECT_EQ(0, finishSession(&session, 5000));
    EXPECT_EQ(likeTheSaves ? kFiveTyped + kSaveName : fiveNotWritten("new.txt"), session.seen);
    EXPECT_EQ((Files{{"new.txt", likeTheSaves ? "5\n" : "theirs\n"}}), listFolder(dir_));
    EXPECT_EQ(mode, fs::status(path("new.txt")).permissions());
  }
}

// A rename that fails once the file system has moved the open file aside
// (FUSE file systems move an open file to a hidden name before they rename
// onto its name, and remove it at its last close): the save finds the name
// free and its new file takes it, so it never says it saved while the name
// is empty. The rename is made to fail, and the program stopped at it,
// where the test moves the file aside as such a file system would; so by
// an exchange of names, and by a plain rename where the file system cannot
// exchange.
TEST_F(SaveTest, RenameThatFailsOnceTheFileIsMovedAside) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  struct Case {
    const char* name;
    std::vector<std::string> fault;
  };
  const Case cases[] = {
      {"ExchangeEIO", {"-e", "inject=renameat2:error=EIO:signal=SIGSTOP:when=1"}},
      {"ExchangeEXDEV", {"-e", "inject=renameat2:error=EXDEV:signal=SIGSTOP:when=1"}},
      {"PlainRenameEIO",
       {"-e", "inject=renameat2:error=EINVAL:when=1", "-e",
        "inject=renameat:error=EIO:signal=SIGSTOP:when=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptyFolder();
    write("old.txt", "old\n");
    Session session;
    const pid_t stopped = startStopped(c.fault, c.name, saveFiveTo({"old.txt"}), &session);
    ASSERT_GT(stopped, 0);
    fs::rename(path("old.txt"), path(".fuse_hidden0000000100000001"));
    kill(stopped, SIGCONT);
    EXPECT_EQ(0, finishSession(&session, 5000));
    EXPECT_EQ(kFiveTyped + kSaveName, session.seen);
    EXPECT_EQ((Files{{".fuse_hidden0000000100000001", "old\n"}, {"old.txt", "5\n"}}),
              listFolder(dir_));
  }
}

}  // namespace
