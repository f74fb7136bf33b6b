// Save tests: Saves that meet the faults of a disk and a busy machine: a file-size
// limit, a full disk, a failing sync, a signal or EINTR at every call.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "save_fixture.h"

namespace {

namespace fs = std::filesystem;

// A file-size limit makes the save fail, as a full disk would: the old file
// stays whole byte for byte, the failure is told, the save question comes
// again and no new file is left about. So by each route: a file of one link
// is replaced by a rename; a hard-linked file, and a file in a folder that
// admits no new file, are written in place. The limit's signal ends no run,
// whether it is ignored or at its default.
TEST_F(SaveTest, FileSizeLimitKeepsOldFile) {
  fs::permissions(dir_, fs::perms(0777));
  fs::create_directory(path("fixed"));
  struct Case {
    const char* name;
    std::string saveTo;
    bool unprivileged;  // the folder admits no new file only to a user without privileges
  };
  const Case cases[] = {{"OneLink", "old.txt", false},
                        {"HardLinked", "linked.txt", false},
                        {"FolderAdmitsNoNewFile", "fixed/old.txt", true}};
  for (const Case& c : cases) {
    for (const bool ignored : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ at default"));
      write("old.txt", "1\n2\n3\n");
      write("linked.txt", "1\n2\n3\n");
      fs::create_hard_link(path("linked.txt"), path("other-name.txt"));
      fs::permissions(path("fixed"), fs::perms(0777));
      write("fixed/old.txt", "1\n2\n3\n");
      fs::permissions(path("fixed/old.txt"), fs::perms(0666));
      fs::permissions(path("fixed"), fs::perms(0555));
      write("big.txt", kBigScores);
      const Files before = listFolder(dir_);
      const auto start = [&] {
        if (c.unprivileged) dropPrivileges();
        static_cast<void>(std::signal(SIGXFSZ, ignored ? SIG_IGN : SIG_DFL));
        limitFileSize();
      };
      const RunResult r = runProgram(c.unprivileged ? program() : programUnderTest(), dir_,
                                     "f\nbig.txt\ny\n" + c.saveTo + "\nn\n", 10000, "", start);
      if (r.status == kCannotDrop) GTEST_SKIP() << "no unprivileged user to run as";

      EXPECT_EQ(kBigRead + writeErrorThenNo(c.saveTo), r.out);
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(before, listFolder(dir_));
      EXPECT_EQ("1\n2\n3\n", readFile(path(c.saveTo)));
      fs::permissions(path("fixed"), fs::perms(0777));
      fs::remove(path("other-name.txt"));
    }
  }
}

// A new file that can only be made directly, under its own name (the
// making of one beside it refused), and then cannot be written whole, is
// removed again: no file is left under the name.
TEST_F(SaveTest, DirectlyMadeFileRemovedWhenNotWhole) {
  write("big.txt", kBigScores);
  const std::string input = "f\nbig.txt\ny\nnew.txt\nn\n";
  const std::vector<std::string> limited = {"prlimit", "--fsize=" + std::to_string(kFileSizeLimit),
                                            programUnderTest()};
  const std::vector<Call> calls = callsOfTheSave(input, limited);
  if (calls.empty()) GTEST_SKIP() << whyNoTracing();
  const auto beside = std::find_if(calls.begin(), calls.end(), [](const Call& call) {
    return call.line.find("\".new.txt.") != std::string::npos &&
           call.line.find("O_CREAT") != std::string::npos;
  });
  ASSERT_NE(calls.end(), beside);
  const RunResult r =
      runCommand(underStrace(limited, atCall(*beside, "error=EACCES")), dir_, input, 10000, "",
                 [] { static_cast<void>(std::signal(SIGXFSZ, SIG_IGN)); });
  EXPECT_EQ(kBigRead + writeErrorThenNo("new.txt"), r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((Files{{"big.txt", kBigScores}}), listFolder(dir_)) << "a new file was left behind";
}

// Where the file system cannot reserve room (ext2), the part past the old
// end is written first, and cut off again when the disk is full: the old
// content stays whole, to its length.
TEST_F(SaveTest, FullDiskThatCannotReserveRoom) {
  const std::string refused =
      mountImage("ext2", 256 << 10, {"mkfs.ext2", "-q", "-b", "1024", "-m", "0"}, "e2fsprogs");
  if (!refused.empty()) GTEST_SKIP() << refused;
  write("ext2/old.txt", "1\n2\n3\n");
  fillDisk(path("ext2/filler"), 1024, 512);
  // 100 scores of 14 characters each, more than the old file's one block.
  write("wide.txt", repeat("-1.23456e+300\n", 100));
  const Files before = listFolder(path("ext2"));
  const RunResult r = runProgram(programUnderTest(), dir_, "f\nwide.txt\ny\next2/old.txt\nn\n");
  const std::string failed = kSaveName + writeErrorThenNo("ext2/old.txt");
  ASSERT_GE(r.out.size(), failed.size());
  EXPECT_EQ(failed, r.out.substr(r.out.size() - failed.size()));
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(before, listFolder(path("ext2")));
}

// And where a write past the old end stops partway, what it wrote is cut
// off again. strace makes the file system refuse to reserve room and hides
// the file-size limit, which prlimit sets on the program alone, from the
// save's look at it, so that the limit stops the write midway.
TEST_F(SaveTest, TailWrittenFirstIsCutBack) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  write("a.txt", "1\n2\n3\n");
  fs::create_hard_link(path("a.txt"), path("b.txt"));
  write("big.txt", kBigScores);
  const std::string input = "f\nbig.txt\ny\na.txt\nn\n";
  const auto ignoreSizeSignal = [] { static_cast<void>(std::signal(SIGXFSZ, SIG_IGN)); };
  // Which look at a limit is the save's: the start of a run looks at others.
  const std::vector<std::string> counting = underStrace(
      programUnderTest(), {"-e", "trace=prlimit64", "prlimit", "--fsize=8:8"}, logs() + "/limits");
  runCommand(counting, dir_, input, 10000, "", ignoreSizeSignal);
  int look = 0;
  bool found = false;
  std::istringstream lines(readFile(logs() + "/limits"));
  for (std::string line; !found && std::getline(lines, line);) {
    if (line.rfind("prlimit64", 0) == 0) ++look;
    found = line.find("RLIMIT_FSIZE, NULL") != std::string::npos;
  }
  ASSERT_TRUE(found) << readFile(logs() + "/limits");
  write("a.txt", "1\n2\n3\n");
  const std::vector<std::string> traced = underStrace(
      programUnderTest(),
      {"-e", "trace=prlimit64,fallocate", "-e", "inject=fallocate:error=EOPNOTSUPP", "-e",
       "inject=prlimit64:error=EPERM:when=" + std::to_string(look), "prlimit", "--fsize=8:8"});
  const RunResult r = runCommand(traced, dir_, input, 10000, "", ignoreSizeSignal);
  EXPECT_EQ(kBigRead + writeErrorThenNo("a.txt"), r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("1\n2\n3\n", readFile(path("a.txt")));
  EXPECT_EQ("1\n2\n3\n", readFile(path("b.txt")));

  // The same where the tail is written whole and the write at the start
  // then fails.
  const RunResult head =
      runCommand(underStrace(programUnderTest(), {"-e", "trace=fallocate,pwrite64", "-e",
                                                  "inject=fallocate:error=EOPNOTSUPP", "-e",
                                                  "inject=pwrite64:error=EIO:when=2"}),
                 dir_, input);
  EXPECT_EQ(kBigRead + writeErrorThenNo("a.txt"), head.out);
  EXPECT_EQ(0, head.status);
  EXPECT_EQ("1\n2\n3\n", readFile(path("a.txt")));
  EXPECT_EQ("1\n2\n3\n", readFile(path("b.txt")));
}

// A name that no route can open or make gets the opening error, and no file
// is made, not even for a moment: each folder is left as it was, to its
// time of last change.
TEST_F(SaveTest, NameThatCannotBeOpenedMakesNoFile) {
  fs::permissions(dir_, fs::perms(0777));
  fs::create_directory(path("locked"));
  fs::permissions(path("locked"), fs::perms(0555));
  const struct stat folderBefore = statusOf(dir_);
  const struct stat lockedBefore = statusOf(path("locked"));

  const RunResult r = runUnprivileged(saveFiveTo({"", "nofolder/x.txt", "locked/new.txt"}) + "n\n");
  if (r.status == kCannotDrop) GTEST_SKIP() << "no unprivileged user to run as";
  EXPECT_EQ(kFiveTyped + kSaveName + "Error opening file <> for writing!\n" + kSave + kSaveName +
                "Error opening file <nofolder/x.txt> for writing!\n" + kSave + kSaveName +
                "Error opening file <locked/new.txt> for writing!\n" + kSave + kNotSaved,
            r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((Files{{"locked/", ""}}), listFolder(dir_));
  const struct stat folderAfter = statusOf(dir_);
  const struct stat lockedAfter = statusOf(path("locked"));
  EXPECT_EQ(folderBefore.st_mtim.tv_nsec, folderAfter.st_mtim.tv_nsec);
  EXPECT_EQ(folderBefore.st_mtim.tv_sec, folderAfter.st_mtim.tv_sec);
  EXPECT_EQ(lockedBefore.st_mtim.tv_nsec, lockedAfter.st_mtim.tv_nsec);
  fs::permissions(path("locked"), fs::perms(0755));
}

// The new file and then its folder are synced, and a file written in place
// is; a sync that fails is told. Where the new file's sync fails the old
// file stays whole; where the folder's fails the new content is in place,
// but whether it lasts is not sure, and so that is told too. The order of
// the syncs is checked by the trace: no test short of a power cut can see it.
TEST_F(SaveTest, SyncsAndTellsAFailedSync) {
  const std::string syncs = logs() + "/syncs";
  const std::vector<std::string> traced =
      underStrace(programUnderTest(), {"-y", "-e", "trace=fsync"}, syncs);
  if (traced.empty()) GTEST_SKIP() << whyNoTracing();
  // The syncs that strace logged, each by the path of what it synced.
  const auto synced = [&syncs] {
    std::vector<std::string> paths;
    std::istringstream lines(readFile(syncs));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t from = line.find('<');
      const std::size_t to = line.find(">)");
      if (line.rfind("fsync(", 0) == 0 && from < to)
        paths.push_back(line.substr(from + 1, to - from - 1));
    }
    return paths;
  };
  write("old.txt", "old\n");
  write("a.txt", "old\n");
  fs::create_hard_link(path("a.txt"), path("b.txt"));
  // A new name whose rename is refused is made directly.
  const std::vector<std::string> refused = {"-e", "inject=renameat2:error=EPERM"};
  const std::vector<std::string> tracedRefused = underStrace(
      programUnderTest(), {"-y", "-e", "trace=fsync,renameat2", refused[0], refused[1]}, syncs);

  EXPECT_EQ(0, runCommand(traced, dir_, saveFiveTo({"old.txt"})).status);
  const std::vector<std::string> renamed = synced();
  ASSERT_EQ(2u, renamed.size());
  EXPECT_EQ(0u, renamed[0].rfind(dir_ + "/.old.txt.", 0)) << renamed[0];
  EXPECT_EQ(dir_, renamed[1]);
  EXPECT_EQ(0, runCommand(traced, dir_, saveFiveTo({"a.txt"})).status);
  EXPECT_EQ(std::vector<std::string>{path("a.txt")}, synced());
  EXPECT_EQ(0, runCommand(tracedRefused, dir_, saveFiveTo({"new.txt"})).status);
  const std::vector<std::string> direct = synced();
  ASSERT_EQ(3u, direct.size());
  EXPECT_EQ((std::vector<std::string>{path("new.txt"), dir_}),
            std::vector<std::string>(direct.begin() + 1, direct.end()));

  struct Case {
    const char* name;
    std::string saveTo;
    std::string file;   // the entry the save changes
    std::string holds;  // what the file holds after
    int failing;        // which sync fails
    bool direct;        // the rename refused, so that the new name is made directly
  };
  const Case cases[] = {{"NewFile", "old.txt", "old.txt", "old\n", 1, false},
                        {"Folder", "old.txt", "old.txt", "5\n", 2, false},
                        {"InPlace", "a.txt", "a.txt", "5\n", 1, false},
                        {"NewNamesFile", "new.txt", "new.txt", kAbsent, 1, false},
                        {"NewNamesFolder", "new.txt", "new.txt", "5\n", 2, false},
                        {"MadeDirectlysFile", "new.txt", "new.txt", kAbsent, 2, true},
                        {"MadeDirectlysFolder", "new.txt", "new.txt", "5\n", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("old.txt", "old\n");
    write("a.txt", "old\n");
    fs::remove(path("new.txt"));
    std::vector<std::string> options = {"-e",
                                        "inject=fsync:error=EIO:when=" + std::to_string(c.failing)};
    if (c.direct) options.insert(options.end(), refused.begin(), refused.end());
    const RunResult r =
        runCommand(underStrace(programUnderTest(), options), dir_, saveFiveTo({c.saveTo}) + "n\n");
    EXPECT_EQ(fiveNotWritten(c.saveTo), r.out);
    EXPECT_EQ(0, r.status);
    const Files files = listFolder(dir_);
    EXPECT_EQ(c.holds, files.count(c.file) != 0 ? files.at(c.file) : kAbsent);
    for (const auto& file : files) EXPECT_NE('.', file.first[0]) << "a new file was left behind";
  }
}

// On a file system that cannot sync folders (fsync of a folder gives
// EINVAL, as some do), a save that renamed or made its file is done: there
// is nothing more to make it last.
TEST_F(SaveTest, FolderThatCannotBeSynced) {
  const std::string fresh(250, 'f');
  fs::create_symlink(fresh, path("to-fresh"));
  for (const std::string name : {"old.txt", "new.txt", "to-fresh"}) {
    SCOPED_TRACE(name);
    write("old.txt", "old\n");
    const std::vector<std::string> traced =
        underStrace(programUnderTest(), {"-e", "inject=fsync:error=EINVAL:when=2"});
    if (traced.empty()) GTEST_SKIP() << whyNoTracing();
    const RunResult r = runCommand(traced, dir_, saveFiveTo({name}));
    EXPECT_EQ(kFiveTyped + kSaveName, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("5\n", readFile(path(name)));
  }
}

// Under a file-size limit, a save in place whose new content is exactly the
// limit's size is saved; one byte more is refused, with the old content
// whole.
TEST_F(SaveTest, FileSizeLimitAtTheNewLength) {
  struct Case {
    const char* name;
    std::string typed;
    std::string out;
    std::string holds;
  };
  const std::string five = kFiveTyped + kSaveName;
  const std::string ten = kSource + repeat(kPrompt, 2) + listing({"10"}) + average("10.0") + kSave +
                          kSaveName + writeErrorThenNo("a.txt");
  const Case cases[] = {{"ExactlyTheLimit", "5", five, "5\n"}, {"OneByteMore", "10", ten, "old\n"}};
  const auto limitToTwoBytes = [] {
    const rlimit limit = {2, 2};
    setrlimit(RLIMIT_FSIZE, &limit);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("a.txt", "old\n");
    fs::remove(path("b.txt"));
    fs::create_hard_link(path("a.txt"), path("b.txt"));
    const RunResult r =
        runProgram(programUnderTest(), dir_, "i\n" + c.typed + "\n-1\ny\na.txt\nn\n", 10000, "",
                   limitToTwoBytes);
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.holds, readFile(path("a.txt")));
  }
}

// A save in place whose cut to the new length fails is reported as failed,
// never as done: a longer old file would keep its old tail after the new
// scores.
TEST_F(SaveTest, CutToTheNewLengthThatFails) {
  write("a.txt", "1\n2\n3\n");
  fs::create_hard_link(path("a.txt"), path("b.txt"));
  const std::vector<std::string> traced =
      underStrace(programUnderTest(), {"-e", "inject=ftruncate:error=EIO"});
  if (traced.empty()) GTEST_SKIP() << whyNoTracing();
  const RunResult r = runCommand(traced, dir_, saveFiveTo({"a.txt"}) + "n\n");
  EXPECT_EQ(fiveNotWritten("a.txt"), r.out);
  EXPECT_EQ(0, r.status);
}

// A person's Ctrl-C or a kill during the save ends the run only once the
// save is whole, by either route: the file holds the new scores, and no new
// file is left about. At the opening, which may wait on a FIFO, it ends the
// run at once, and the file is as it was.
TEST_F(SaveTest, SignalsDuringTheSave) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> signal;
    std::string holds;
  };
  const Case cases[] = {
      {"NewFileAtItsSync", "old.txt", {"-e", "inject=fsync:signal=SIGTERM:when=1"}, "5\n"},
      {"InPlaceAtItsWrite", "a.txt", {"-e", "inject=pwrite64:signal=SIGINT:when=1"}, "5\n"},
      {"AtTheOpening",
       "a.txt",
       {"-P", "a.txt", "-e", "trace=openat", "-e", "inject=openat:signal=SIGINT:when=1"},
       "old\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("old.txt", "old\n");
    write("a.txt", "old\n");
    fs::remove(path("b.txt"));
    fs::create_hard_link(path("a.txt"), path("b.txt"));
    const std::vector<std::string> traced = underStrace(programUnderTest(), c.signal);
    if (traced.empty()) GTEST_SKIP() << whyNoTracing();
    const RunResult r = runCommand(traced, dir_, saveFiveTo({c.file}));
    EXPECT_EQ(kFiveTyped + kSaveName, r.out);
    EXPECT_EQ(-1, r.status) << "the run was not ended by the signal";
    EXPECT_EQ(c.holds, readFile(path(c.file)));
    EXPECT_EQ(3u, listFolder(dir_).size()) << "a new file was left behind";
  }
}

// On a real disk that is full, or has no inode left, the save writes in
// place what fits in the old file's room, and tells what does not fit, with
// the old file whole and no file made.
TEST_F(SaveTest, FullDisk) {
  if (!mountTmpfs("full", "size=64k") || !mountTmpfs("noinodes", "size=1m,nr_inodes=3"))
    GTEST_SKIP() << "cannot mount a small file system here (needs root)";
  write("full/old.txt", "1\n2\n3\n");
  write("full/empty.txt", "");
  write("noinodes/old.txt", "1\n2\n3\n");
  // Fill the one with data, the other with files, until no more fit.
  fillDisk(path("full/filler"), 4096, 64);
  for (int i = 0; i < 8; ++i) std::ofstream(path("noinodes/filler" + std::to_string(i)));
  const Files full = listFolder(path("full"));
  const Files noInodes = listFolder(path("noinodes"));

  const RunResult r = runProgram(
      programUnderTest(), dir_,
      saveFiveTo({"full/empty.txt", "full/new.txt", "noinodes/new.txt", "full/old.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName + writeError("full/empty.txt") + kSave + kSaveName +
                writeError("full/new.txt") + kSave + kSaveName +
                "Error opening file <noinodes/new.txt> for writing!\n" + kSave + kSaveName,
            r.out);
  EXPECT_EQ(0, r.status);
  Files savedFull = full;
  savedFull["old.txt"] = "5\n";
  EXPECT_EQ(savedFull, listFolder(path("full")));

  const RunResult inPlace = runProgram(programUnderTest(), dir_, saveFiveTo({"noinodes/old.txt"}));
  EXPECT_EQ(kFiveTyped + kSaveName, inPlace.out);
  Files savedNoInodes = noInodes;
  savedNoInodes["old.txt"] = "5\n";
  EXPECT_EQ(savedNoInodes, listFolder(path("noinodes")));
}

// On a FUSE file system that moves an open file aside to a hidden name
// before it renames another file onto its name (those built on libfuse's
// high-level API, sshfs and bindfs among them), a rename that then fails
// leaves the name free, though the kernel's cache of names may still show
// the old file there (for 30 s here, where asked). The save never says it
// saved unless the name holds the scores: its new file, which keeps all
// that the old one kept (another owner, an ACL, a user attribute), takes
// the name, or it says that writing failed, as it does where the folder's
// listing, which alone can tell, cannot be read. bindfs, run under strace,
// fails its second rename, the one onto the name.
TEST_F(SaveTest, FuseFileSystemThatMovesTheOpenFileAside) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  struct Case {
    const char* name;
    std::vector<std::string> caches;   // bindfs's options
    std::vector<std::string> program;  // strace's for the program, besides
    bool saved;
  };
  const std::vector<std::string> cached = {"-o", "entry_timeout=30,attr_timeout=30"};
  const std::vector<std::string> listingFails = {"-e", "trace=getdents64", "-e",
                                                 "inject=getdents64:error=EIO"};
  const Case cases[] = {
      {"Uncached", {}, {}, true},
      {"Cached", cached, {}, true},
      {"CachedAndTheListingFails", cached, listingFails, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptyFolder();
    fs::create_directory(path("real"));
    write("real/old.txt", "old\n");
    if (!kRoot) GTEST_SKIP() << "needs root, to mount a FUSE file system";
    ASSERT_EQ(0, chown(path("real/old.txt").c_str(), kNobody, kNobody));
    const std::string acl = "user:" + kNobodyName + ":rw-";
    const bool attributed =
        runCommand({"setfacl", "-m", acl, path("real/old.txt")}, dir_, "").status == 0 &&
        setxattr(path("real/old.txt").c_str(), "user.note", "kept", 4, 0) == 0;
    if (!attributed) GTEST_SKIP() << "no ACLs or user attributes here (apt-get install acl)";
    std::vector<std::string> command = {"bindfs", "-f", "-s"};
    command.insert(command.end(), c.caches.begin(), c.caches.end());
    command.insert(command.end(), {path("real"), path("fuse")});
    Session bindfs;
    const std::string unmounted = mountFuse(
        underStrace(command, {"-f", "-e", "trace=rename", "-e", "inject=rename:error=EIO:when=2"}),
        "fuse", &bindfs);
    if (!unmounted.empty()) GTEST_SKIP() << unmounted;
    statusOf(path("fuse/old.txt"));  // in the kernel's cache, where it keeps one
    const RunResult r = runCommand(underStrace(programUnderTest(), c.program), dir_,
                                   saveFiveTo({"fuse/old.txt"}) + "n\n");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.saved ? kFiveTyped + kSaveName : fiveNotWritten("fuse/old.txt"), r.out);
    EXPECT_EQ(0, runCommand({"umount", path("fuse")}, dir_, "").status);
    EXPECT_EQ(0, finishSession(&bindfs, 5000));
    // The old file was the file system's to lose.
    const Files left = c.saved ? Files{{"old.txt", "5\n"}} : Files{};
    EXPECT_EQ(left, listFolder(path("real")));
    if (c.saved) {
      EXPECT_EQ(kNobody, statusOf(path("real/old.txt")).st_uid);
      EXPECT_NE(std::string::npos,
                runCommand({"getfacl", "-c", path("real/old.txt")}, dir_, "").out.find(acl));
      char note[8] = {};
      EXPECT_EQ(4, getxattr(path("real/old.txt").c_str(), "user.note", note, sizeof note));
      EXPECT_EQ(std::string("kept"), note);
    }
  }
}

// ---- Faults of the save ----

// A FIFO whose reader goes once the save has opened it fails the write,
// which is told, and the save question comes again: the typed scores are
// not lost. The program is stopped at its look at the opened FIFO.
TEST_F(SaveTest, FifoWhoseReaderHasGone) {
  ASSERT_EQ(0, mkfifo(path("fifo").c_str(), 0600));
  const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);  // cppcheck-suppress resourceLeak
  Session session;
  const pid_t stopped = startStopped({"-P", path("fifo"), "-e", "trace=newfstatat", "-e",
                                      "inject=newfstatat:signal=SIGSTOP:when=1"},
                                     "fifo", saveFiveTo({"fifo"}) + "n\n", &session);
  close(reader);
  if (stopped < 0) GTEST_SKIP() << whyNoTracing();
  kill(stopped, SIGCONT);
  EXPECT_EQ(0, finishSession(&session, 5000));
  EXPECT_EQ(fiveNotWritten("fifo"), session.seen);
}

// After a save, every signal is as it was before: none blocked or ignored
// that was not, none let through that was held.
TEST_F(SaveTest, SignalsAsTheyWereAfterASave) {
  write("old.txt", "old\n");
  write("big.txt", kBigScores);
  // SIGPIPE and SIGXFSZ at their defaults, SIGUSR1 held, as the program
  // might be started.
  const auto start = [] {
    static_cast<void>(std::signal(SIGPIPE, SIG_DFL));
    static_cast<void>(std::signal(SIGXFSZ, SIG_DFL));
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR1);
    sigprocmask(SIG_SETMASK, &held, nullptr);
    limitFileSize();
  };
  // The held and ignored signals, as the kernel tells them.
  const auto signalsOf = [](pid_t pid) {
    std::string kept;
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) kept += line + "\n";
    return kept;
  };
  Session session;
  ASSERT_TRUE(startCommand({programUnderTest()}, dir_, &session, start));
  ASSERT_TRUE(waitForOutput(&session, kSource, 5000));
  const std::string before = signalsOf(session.pid);
  EXPECT_NE(std::string::npos, before.find("SigBlk:\t0000000000000200")) << before;
  // A save that fails, too big for the limit, once the guard is taken.
  ASSERT_TRUE(sendInput(&session, "f\nbig.txt\ny\nold.txt\n"));
  ASSERT_TRUE(waitForOutput(&session, kBigRead + writeError("old.txt") + kSave, 5000))
      << session.seen;
  EXPECT_EQ(before, signalsOf(session.pid));
  ASSERT_TRUE(sendInput(&session, "n\n"));
  EXPECT_EQ(0, finishSession(&session, 5000));
  EXPECT_EQ("old\n", readFile(path("old.txt")));
}

// Where the new file beside the old one finds no room, for a full disk or
// a disk quota alike, the old file's own room is written in place: the
// save succeeds, and no new file is left.
TEST_F(SaveTest, NoRoomForTheNewFileWritesInPlace) {
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  write("old.txt", "old\n");
  const std::vector<Call> calls = callsOfTheSave(saveFiveTo({"old.txt"}));
  // The save's write of the scores fills the new file (the sanitizers
  // write probes of their own).
  const auto filling = std::find_if(calls.begin(), calls.end(), writesTheFive);
  ASSERT_NE(calls.end(), filling);
  for (const std::string error : {"EDQUOT", "ENOSPC"}) {
    SCOPED_TRACE(error);
    write("old.txt", "old\n");
    const ino_t inode = statusOf(path("old.txt")).st_ino;
    const RunResult r =
        runCommand(underStrace(programUnderTest(), atCall(*filling, "error=" + error)), dir_,
                   saveFiveTo({"old.txt"}));
    EXPECT_EQ(kFiveTyped + kSaveName, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ((Files{{"old.txt", "5\n"}}), listFolder(dir_));
    EXPECT_EQ(inode, statusOf(path("old.txt")).st_ino);
  }
}

// Where the file system cannot reserve room (ext2, some network file
// systems), a hard-linked file still gets a longer content whole: the part
// past its old end first, then the start.
TEST_F(SaveTest, InPlaceWithoutReservingRoom) {
  const std::vector<std::string> traced = underStrace(
      programUnderTest(), {"-e", "trace=fallocate", "-e", "inject=fallocate:error=EOPNOTSUPP"});
  if (traced.empty()) GTEST_SKIP() << whyNoTracing();
  write("a.txt", "1\n");
  fs::create_hard_link(path("a.txt"), path("b.txt"));
  write("big.txt", kBigScores);
  const RunResult r = runCommand(traced, dir_, "f\nbig.txt\ny\na.txt\n");
  EXPECT_EQ(kBigRead, r.out);
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(repeat("123457\n", 100), readFile(path("a.txt")));
  EXPECT_EQ(2u, fs::hard_link_count(path("b.txt")));
}

// A signal that is held and pending when the save starts (the program was
// started so) stays held through the save: the save adds to what is held,
// and the run ends normally.
TEST_F(SaveTest, SignalPendingBeforeTheSaveStaysHeld) {
  write("old.txt", "old\n");
  const auto holdUsr1 = [] {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR1);
    sigprocmask(SIG_SETMASK, &held, nullptr);
  };
  Session session;
  ASSERT_TRUE(startCommand({programUnderTest()}, dir_, &session, holdUsr1));
  ASSERT_TRUE(waitForOutput(&session, kSource, 5000));
  ASSERT_EQ(0, kill(session.pid, SIGUSR1));
  ASSERT_TRUE(sendInput(&session, saveFiveTo({"old.txt"})));
  EXPECT_EQ(0, finishSession(&session, 5000));
  EXPECT_EQ(kFiveTyped + kSaveName, session.seen);
  EXPECT_EQ("5\n", readFile(path("old.txt")));
}

// ---- Every call of a save interrupted ----

// The routes a save takes, each laid out afresh for every run: a file of one
// link replaced by a rename, a hard-linked one written in place, a new name
// made by a rename, a name so long that the new file's own name is cut
// short, that one failing for a file-size limit, and the two fall-backs: a
// rename refused (as across mounts: the exchange of names and then the
// plain rename), so that the file is written in place,
// and a new name's rename refused, so that it is made directly.
struct Route {
  const char* name;
  std::string input;
  std::string file;   // the entry that the save changes
  std::string old;    // what it holds before, or kAbsent
  std::string saved;  // what it holds after the save, or kAbsent
  // The program, under a file-size limit where that makes the save fail;
  // the limit is set inside the tracer, so that it does not cut strace's log.
  std::vector<std::string> command;
  // The calls of the save that strace makes fail, each named once in a
  // comma-separated list and made once, and how.
  std::string faulty;
  std::string fault;
  bool isFaulty(const std::string& call) const {
    return !faulty.empty() && ("," + faulty + ",").find("," + call + ",") != std::string::npos;
  }
};
void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }
const std::string kFresh(250, 'f');

const Route kRoutes[] = {
    {"Rename", saveFiveTo({"old.txt"}), "old.txt", "old\n", "5\n", {programUnderTest()}, "", ""},
    {"InPlace", saveFiveTo({"a.txt"}), "a.txt", "old\n", "5\n", {programUnderTest()}, "", ""},
    {"NewName", saveFiveTo({"new.txt"}), "new.txt", kAbsent, "5\n", {programUnderTest()}, "", ""},
    {"LongName", saveFiveTo({"to-fresh"}), kFresh, kAbsent, "5\n", {programUnderTest()}, "", ""},
    {"LongNameAndFailing",
     "f\nbig.txt\ny\nto-fresh\nn\n",
     kFresh,
     kAbsent,
     kAbsent,
     {"prlimit", "--fsize=" + std::to_string(kFileSizeLimit), programUnderTest()},
     "",
     ""},
    {"RenameFallingBackInPlace",
     saveFiveTo({"old.txt"}),
     "old.txt",
     "old\n",
     "5\n",
     {programUnderTest()},
     "renameat2,renameat",
     "error=EXDEV"},
    {"NewNameFallingBackToDirect",
     saveFiveTo({"new.txt"}),
     "new.txt",
     kAbsent,
     "5\n",
     {programUnderTest()},
     "renameat2",
     "error=EPERM"},
};

// The signals that end a run, which a save holds while it changes files.
const std::pair<const char*, int> kEndingSignals[] = {
    {"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}, {"SIGQUIT", SIGQUIT}, {"SIGTERM", SIGTERM}};

class SaveCallTest : public SaveTest, public ::testing::WithParamInterface<Route> {
 protected:
  void layOut() {
    emptyFolder();
    writeOneAndTwoLinks();
    fs::create_symlink(kFresh, path("to-fresh"));
    write("big.txt", kBigScores);
  }

  // The folder as the route leaves it, with the file holding content.
  Files expectedWith(const std::string& content) {
    const Route& route = GetParam();
    Files files = listFolder(dir_);
    if (content == kAbsent) {
      files.erase(route.file);
    } else {
      files[route.file] = content;
      if (route.file == "a.txt") files["b.txt"] = content;
      if (route.file == kFresh) files["to-fresh"] = content;
    }
    return files;
  }

  // strace's options for the route's fault, and for what at call besides.
  // One call's one injection holds both where the call is a faulty one.
  static std::vector<std::string> faultAnd(const Call& call, const std::string& what) {
    const Route& route = GetParam();
    std::vector<std::string> options;
    std::istringstream names(route.faulty);
    for (std::string name; std::getline(names, name, ',');)
      if (name != call.name)
        options.insert(options.end(), {"-e", "inject=" + name + ":" + route.fault});
    const bool faulty = route.isFaulty(call.name);
    const std::vector<std::string> at = atCall(call, faulty ? route.fault + ":" + what : what);
    options.insert(options.end(), at.begin(), at.end());
    return options;
  }

  // strace's options for the route's fault alone.
  static std::vector<std::string> faultOnly() {
    const Route& route = GetParam();
    if (route.faulty.empty()) return {};
    return {"-e", "inject=" + route.faulty + ":" + route.fault};
  }

  // Whether a signal can interrupt the call, and the route's fault leaves
  // it alone: not an allocation (brk, mmap), the sanitizers' own probes
  // of memory (pipe2), or the holding and restoring of signals.
  static bool interruptible(const Call& call) {
    return !ofTheAllocator(call) && call.name.rfind("rt_sig", 0) != 0 &&
           !GetParam().isFaulty(call.name);
  }

  // Whether the call is the memory allocator's (brk, mmap, munmap, and
  // the sanitizers' probes of memory, pipe2), whose count from one run to
  // the next is the allocator's to vary, not the save's.
  static bool ofTheAllocator(const Call& call) {
    return call.name == "brk" || call.name.find("map") != std::string::npos || call.name == "pipe2";
  }

  // The route's calls, with its fault; each faulty call comes once.
  std::vector<Call> routeCalls() {
    const Route& route = GetParam();
    layOut();
    std::vector<Call> calls = callsOfTheSave(route.input, route.command, faultOnly());
    const auto faulty = std::count_if(calls.begin(), calls.end(),
                                      [&route](const Call& c) { return route.isFaulty(c.name); });
    EXPECT_EQ(
        std::count(route.faulty.begin(), route.faulty.end(), ',') + (route.faulty.empty() ? 0 : 1),
        faulty);
    layOut();
    return calls;
  }
};

// A signal's EINTR at any call of the save is retried: the save succeeds
// as it does without it (or fails as it does), the file whole. Failed
// allocations (brk, mmap) are not among what a save can meet so, nor the
// sanitizers' own probes of memory (pipe2), nor the calls that hold and
// restore signals (rt_sigprocmask, rt_sigaction), which make no EINTR.
TEST_P(SaveCallTest, InterruptedAtEveryCall) {
  const Route& route = GetParam();
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  const std::vector<Call> calls = routeCalls();
  ASSERT_GT(calls.size(), 10u);
  const RunResult plain = runCommand(underStrace(route.command, faultOnly()), dir_, route.input);
  const Files after = listFolder(dir_);
  layOut();
  ASSERT_EQ(expectedWith(route.saved), after);
  for (const Call& call : calls) {
    if (!interruptible(call)) continue;
    SCOPED_TRACE(call.line);
    layOut();
    const RunResult r =
        runCommand(underStrace(route.command, faultAnd(call, "error=EINTR")), dir_, route.input);
    EXPECT_EQ(plain.out, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(after, listFolder(dir_));
  }
}

// And however often EINTR comes: the first call of each kind in the save,
// and the call that retries it, both interrupted, end as the plain run.
TEST_P(SaveCallTest, InterruptedTwiceInARow) {
  const Route& route = GetParam();
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  const std::vector<Call> calls = routeCalls();
  const RunResult plain = runCommand(underStrace(route.command, faultOnly()), dir_, route.input);
  const Files after = listFolder(dir_);
  std::set<std::string> tried;
  for (const Call& call : calls) {
    if (!interruptible(call) || !tried.insert(call.name).second) continue;
    SCOPED_TRACE(call.line);
    layOut();
    const std::vector<std::string> twice = {
        "-e", "inject=" + call.name + ":error=EINTR:when=" + std::to_string(call.nth) + ".." +
                  std::to_string(call.nth + 1)};
    std::vector<std::string> options = faultOnly();
    options.insert(options.end(), twice.begin(), twice.end());
    const RunResult r = runCommand(underStrace(route.command, options), dir_, route.input);
    EXPECT_EQ(plain.out, r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(after, listFolder(dir_));
  }
  EXPECT_GT(tried.size(), 5u);
}

// Each signal that ends a run, at any call of the save, by every route and
// fall-back: the run ends, with the file as it was or saved whole, never
// empty or half-written, and no new file left about. Before the save's
// first change it ends at once, with the file as it was; from some call on
// it ends only once the save has ended, with the file saved; there is one
// such point of no return, and no going back after it. (The allocator's
// calls are left out: which of them comes where varies from run to run
// under the sanitizers.)
TEST_P(SaveCallTest, EndingSignalAtEveryCall) {
  const Route& route = GetParam();
  if (!canTrace()) GTEST_SKIP() << whyNoTracing();
  const std::vector<Call> calls = routeCalls();
  const Files before = expectedWith(route.old);
  const Files saved = expectedWith(route.saved);
  // A core dump of SIGQUIT would be a file left in the folder.
  const auto noCore = [] {
    const rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
  };
  for (const auto& [signalName, signal] : kEndingSignals) {
    std::size_t firstSaved = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Call& call = calls[i];
      if (ofTheAllocator(call)) continue;
      SCOPED_TRACE(std::string(signalName) + " at " + call.line);
      layOut();
      const RunResult r = runCommand(
          underStrace(route.command, faultAnd(call, std::string("signal=") + signalName)), dir_,
          route.input, 10000, "", noCore);
      EXPECT_EQ(-1, r.status) << "the run was not ended by the signal";
      const Files now = listFolder(dir_);
      if (now == saved && before != saved && firstSaved == calls.size()) firstSaved = i;
      if (i < firstSaved) {
        EXPECT_EQ(before, now);
      } else {
        EXPECT_EQ(saved, now) << "the file changed back after the point of no return";
      }
    }
    EXPECT_GT(firstSaved, 0u) << signalName << ": saved although the first call was interrupted";
    if (before != saved) {
      EXPECT_LT(firstSaved, calls.size()) << signalName << ": the save never held the signal";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, SaveCallTest, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
