#ifndef SAVE_FIXTURE_H
#define SAVE_FIXTURE_H

// The fixture of the save tests: the built program saves over files of
// every kind in a temporary folder, under the faults a disk and a busy
// machine bring, and the saved file, the old file, the output and the
// folder left behind are compared.

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "folder_test.h"
#include "other_user.h"
#include "program_texts.h"
#include "run_program.h"
#include "test_files.h"
#include "tracing.h"

// A keyboard run of the one score 5, up to the save question.
inline const std::string kFiveTyped =
    kSource + repeat(kPrompt, 2) + listing({"5"}) + average("5.0") + kSave;

// The input that types 5 and saves it to each name in turn.
std::string saveFiveTo(const std::vector<std::string>& names);

// The error of a save that could not be written, and what follows when the
// person then answers "n"; the error of a name that cannot be opened.
std::string writeError(const std::string& name);
std::string writeErrorThenNo(const std::string& name);
std::string openError(const std::string& name);

// A run that types 5, fails to save it to name, and saves nothing; and
// one whose name cannot be opened.
std::string fiveNotWritten(const std::string& name);
std::string fiveRefused(const std::string& name);

// What a listing shows for a file that is not there.
inline const std::string kAbsent = "(absent)";

// big.txt, 100 scores of 123456.789: its 1,100 bytes are more than a file
// may grow to under the file-size limit below, and so is its save.
inline const std::string kBigScores = repeat("123456.789\n", 100);
constexpr rlim_t kFileSizeLimit = 512;
// In a child about to start the program: sets that limit (ulimit -f).
void limitFileSize();
// A run that reads big.txt up to the save name.
inline const std::string kBigRead =
    kSource + kReadName + repeat("Echo of score read from file 123457\n", 100) +
    listing(std::vector<std::string>(100, "123457")) + average("123456.8") + kSave + kSaveName;

// The status of a file, or all zero where it has none.
struct stat statusOf(const std::string& path);

// The file flags (chattr) of a file, or -1 where they cannot be read.
int flagsOf(const std::string& path);
// Sets (on) or clears those flags of a file or folder, as chattr +/-
// does; false where that fails.
bool setFlags(const std::string& path, int flags, bool on);

// Opens the file at path and takes a write lock on the whole of it, as
// another program's save would hold it: the descriptor that holds the
// lock until it is closed, or -1 where that fails.
int holdWriteLock(const std::string& path);

// The pid of a process that the kernel lists as waiting for a write lock
// on the file of that inode, or -1 where there is none yet.
pid_t lockWaiter(ino_t inode);

// Whether a traced call is a save's write of the scores "5\n" into a file
// (written at the file's position or at an offset), not its output.
bool writesTheFive(const Call& call);

class SaveTest : public FolderTest {
 protected:
  void TearDown() override;

  // A copy of the program that an unprivileged user may run, wherever the
  // build is.
  std::string program();

  // Runs the program as a user without privileges (see dropPrivileges).
  RunResult runUnprivileged(const std::string& input);

  // Starts the program under strace, which stops it (SIGSTOP) at the call
  // that stop names, and types input; the stopped program's pid, or -1
  // when it did not stop. name names strace's log.
  pid_t startStopped(const std::vector<std::string>& stop, const std::string& name,
                     const std::string& input, Session* session);

  // Writes "old\n" to old.txt, a file of one link, and to a.txt, which
  // b.txt links to: a file replaced by a rename and one written in place.
  void writeOneAndTwoLinks();

  // Sets or clears a folder's append-only flag; false where that fails.
  bool setAppendOnly(const std::string& folder, bool on);

  // The calls a save makes, traced in a run of input by command with the
  // given strace options besides: from the prompt for the save's name to
  // the next output. Empty where strace cannot trace.
  std::vector<Call> callsOfTheSave(const std::string& input,
                                   const std::vector<std::string>& command = {programUnderTest()},
                                   const std::vector<std::string>& options = {});

  // A folder of the test's own for strace's logs.
  std::string logs();

 private:
  std::string bin_;   // a copy of the program, once made
  std::string logs_;  // strace's logs, once made
  std::vector<std::string> appendOnly_;
};

#endif  // SAVE_FIXTURE_H
