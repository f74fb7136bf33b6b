// Terminal tests: the built program runs on a pseudo-terminal, as a person
// runs it. Each line is typed only once its prompt is on the screen; the
// screen, the exit status and the files left behind are compared. At a
// terminal, Ctrl-D ends one read, and the person may type again.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "folder_test.h"
#include "program_texts.h"
#include "run_program.h"
#include "test_files.h"

namespace {

const std::string kEnter = "\r";
const std::string kCtrlD = "\x04";
const std::string kBackspace = "\x7f";

// What the person types, and the text the screen ends with once the
// program waits for it.
struct Keys {
  std::string wait;
  std::string type;
};

struct Typed {
  std::string screen;
  int status = -1;
};

// The last line of a text, which is what a prompt leaves the screen ending in.
std::string lastLine(const std::string& text) { return text.substr(text.rfind('\n') + 1); }

class TerminalTest : public FolderTest {
 protected:
  Typed type(const std::vector<Keys>& steps) {
    Session session;
    Typed run;
    if (!startTerminal(programUnderTest(), dir_, &session)) {
      ADD_FAILURE() << "no pseudo-terminal";
      return run;
    }
    // The output since the last keys were typed must end with the prompt.
    std::string shown;
    for (const Keys& step : steps) {
      if (!waitForOutput(&session, lastLine(step.wait), 5000)) {
        ADD_FAILURE() << "waited for \"" << step.wait << "\"; the screen shows:\n"
                      << renderScreen(shown + session.seen);
        break;
      }
      shown += session.seen;
      session.seen.clear();
      sendInput(&session, step.type);
    }
    run.status = finishTerminal(&session, 5000);
    run.screen = renderScreen(shown + session.seen);
    return run;
  }

  bool exists(const std::string& name) { return std::filesystem::exists(dir_ + "/" + name); }
};

// The screen as a person sees it: what was typed stands after each prompt.
std::string screen(const std::string& text) { return renderScreen(text); }

const std::string kTypedTwo = kSource + "i\n" + kPrompt + "70\n" + kPrompt + "80\n" + kPrompt +
                              "\n" + listing({"70", "80"}) + average("75.0") + kSave;

TEST_F(TerminalTest, CtrlDDuringEntryThenSave) {
  const Typed run = type({{kSource, "i" + kEnter},
                          {kPrompt, "70" + kEnter},
                          {kPrompt, "80" + kEnter},
                          {kPrompt, kCtrlD},
                          {kSave, "y" + kEnter},
                          {kSaveName, "out.txt" + kEnter}});
  EXPECT_EQ(screen(kTypedTwo + "y\n" + kSaveName + "out.txt\n"), run.screen);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("70\n80\n", readFile(dir_ + "/out.txt"));
}

TEST_F(TerminalTest, CtrlDDuringEntryThenNo) {
  const Typed run = type({{kSource, "i" + kEnter},
                          {kPrompt, "70" + kEnter},
                          {kPrompt, "80" + kEnter},
                          {kPrompt, kCtrlD},
                          {kSave, "n" + kEnter}});
  EXPECT_EQ(screen(kTypedTwo + "n\n" + kNotSaved), run.screen);
  EXPECT_EQ(0, run.status);
}

// Ctrl-D after a number typed without Enter hands the number over, and a
// second one ends the input: the number is kept and the entry ends, as on a
// pipe. The save question then waits for an answer.
TEST_F(TerminalTest, CtrlDAfterATypedNumberEndsTheEntry) {
  const Typed run = type({{kSource, "i" + kEnter},
                          {kPrompt, "85" + kEnter},
                          {kPrompt, "70" + kCtrlD},
                          {"70", kCtrlD},
                          {kSave, "y" + kEnter},
                          {kSaveName, "out.txt" + kEnter}});
  EXPECT_EQ(
      screen(kSource + "i\n" + kPrompt + "85\n" + kPrompt + "70" + kPrompt + "\n" +
             listing({"85", "70"}) + average("77.5") + kSave + "y\n" + kSaveName + "out.txt\n"),
      run.screen);
  EXPECT_EQ(0, run.status);
  EXPECT_EQ("85\n70\n", readFile(dir_ + "/out.txt"));
}

// Any other end of input ends only the read it meets: an answer, a file name
// or a text that is no number, ended by Ctrl-D twice, is taken as it stands,
// and the next prompt waits for the person.
TEST_F(TerminalTest, CtrlDAfterOtherTextEndsThatReadOnly) {
  std::ofstream(dir_ + "/s.txt") << "40\n";
  const Typed typed = type({{kSource, "i" + kCtrlD},
                            {"i", kCtrlD},
                            {kPrompt, "+" + kCtrlD},
                            {"+", kCtrlD},
                            {kPrompt, "60" + kEnter},
                            {kPrompt, "-1" + kEnter},
                            {kSave, "y" + kCtrlD},
                            {"y", kCtrlD},
                            {kSaveName, "out.txt" + kCtrlD},
                            {"out.txt", kCtrlD}});
  EXPECT_EQ(
      screen(kSource + "i" + kPrompt + "+" + kInvalidScore + kPrompt + "60\n" + kPrompt + "-1\n" +
             listing({"60"}) + average("60.0") + kSave + "y" + kSaveName + "out.txt"),
      typed.screen);
  EXPECT_EQ(0, typed.status);
  EXPECT_EQ("60\n", readFile(dir_ + "/out.txt"));

  const Typed named = type({{kSource, "f" + kEnter},
                            {kReadName, "s.txt" + kCtrlD},
                            {"s.txt", kCtrlD},
                            {kSave, "n" + kCtrlD},
                            {"n", kCtrlD}});
  EXPECT_EQ(screen(kSource + "f\n" + kReadName + "s.txtEcho of score read from file 40\n" +
                   listing({"40"}) + average("40.0") + kSave + "n" + kNotSaved),
            named.screen);
  EXPECT_EQ(0, named.status);
}

// An answer too long to take, ended by Ctrl-D twice, is refused as any
// invalid answer, and the question is asked again: the end of input that
// ended it ended that read alone, and the person may answer again.
TEST_F(TerminalTest, CtrlDAfterATooLongAnswerAsksAgain) {
  const std::string tooLong(150, 'x');
  const Typed typed = type({{kSource, tooLong + kCtrlD},
                            {tooLong, kCtrlD},
                            {kSourceInvalid + kSource, "i" + kEnter},
                            {kPrompt, "-1" + kEnter}});
  EXPECT_EQ(screen(kSource + tooLong + kSourceInvalid + kSource + "i\n" + kPrompt + "-1\n" +
                   listing({}) + kEmpty),
            typed.screen);
  EXPECT_EQ(1, typed.status);
}

// At a question or a file-name prompt, Ctrl-D is the person leaving.
TEST_F(TerminalTest, CtrlDAtEachQuestionEndsTheRun) {
  const std::string fiveTyped = kSource + "i\n" + kPrompt + "5\n" + kPrompt + "-1\n" +
                                listing({"5"}) + average("5.0") + kSave;
  struct Case {
    const char* name;
    std::vector<Keys> steps;
    std::string screen;
  };
  const std::vector<Case> cases = {
      {"SourceQuestion", {{kSource, kCtrlD}}, kSource + "\n"},
      {"ReadName",
       {{kSource, "f" + kEnter}, {kReadName, kCtrlD}},
       kSource + "f\n" + kReadName + "\n"},
      {"SaveQuestion",
       {{kSource, "i" + kEnter},
        {kPrompt, "5" + kEnter},
        {kPrompt, "-1" + kEnter},
        {kSave, kCtrlD}},
       fiveTyped + "\n"},
      {"SaveName",
       {{kSource, "i" + kEnter},
        {kPrompt, "5" + kEnter},
        {kPrompt, "-1" + kEnter},
        {kSave, "y" + kEnter},
        {kSaveName, kCtrlD}},
       fiveTyped + "y\n" + kSaveName + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Typed run = type(c.steps);
    EXPECT_EQ(screen(c.screen), run.screen);
    EXPECT_EQ(1, run.status);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// The terminal's own line editing: what reaches the program is the line as
// corrected, at a question, at a score prompt and at both file-name prompts.
TEST_F(TerminalTest, BackspaceCorrects) {
  const Typed typed = type({{kSource, "u" + kBackspace + "i" + kEnter},
                            {kPrompt, "79" + kBackspace + "5" + kEnter},
                            {kPrompt, "-1" + kEnter},
                            {kSave, "y" + kEnter},
                            {kSaveName, "s.tzt" + kBackspace + kBackspace + "xt" + kEnter}});
  EXPECT_EQ(screen(kSource + "i\n" + kPrompt + "75\n" + kPrompt + "-1\n" + listing({"75"}) +
                   average("75.0") + kSave + "y\n" + kSaveName + "s.txt\n"),
            typed.screen);
  EXPECT_EQ(0, typed.status);
  EXPECT_EQ("75\n", readFile(dir_ + "/s.txt"));

  const Typed fromFile = type({{kSource, "g" + kBackspace + "f" + kEnter},
                               {kReadName, "s.tzt" + kBackspace + kBackspace + "xt" + kEnter},
                               {kSave, "n" + kEnter}});
  EXPECT_EQ(screen(kSource + "f\n" + kReadName + "s.txt\nEcho of score read from file 75\n" +
                   listing({"75"}) + average("75.0") + kSave + "n\n" + kNotSaved),
            fromFile.screen);
  EXPECT_EQ(0, fromFile.status);
  EXPECT_FALSE(exists("s.tzt"));
}

}  // namespace
