// The helper that end-to-end tests run the programs with: exact capture of
// both outputs, input, working folder, environment, exit status and the
// time-out that bounds every run.
#include <gtest/gtest.h>

#include <string>

#include "support/ProcessRunner.h"
#include "support/TempFolder.h"

namespace {

// Runs short /bin/sh scripts whose output and exit status are known exactly, and compares them
// with what comes back. Most tests fill a spec and hand it to RunProcess, which gives one finished
// result; those that must act while the child is alive drive CChildProcess themselves. The helper
// here sets the shell, the script and a ten-second limit, and a test changes the returned spec
// before starting it. Each test builds its own spec and child, so they share no state.
CProcessSpec Shell(const std::string& strScript) {
  CProcessSpec spec;
  spec.m_strBinary = "/bin/sh";
  spec.m_arguments = {"-c", strScript};
  spec.m_nTimeoutMs = 10000;
  return spec;
}

TEST(ProcessRunnerTest, CapturesBothOutputsAndTheExitStatus) {
  const CProcessResult result = RunProcess(Shell("printf 'out\\n'; printf 'err' >&2; exit 7"));
  ASSERT_TRUE(result.m_bStarted) << result.Describe();
  EXPECT_EQ(result.m_nExitStatus, 7);
  EXPECT_EQ(result.m_nSignal, 0);
  EXPECT_FALSE(result.m_bTimedOut);
  EXPECT_EQ(result.m_strStdout, "out\n");
  EXPECT_EQ(result.m_strStderr, "err");
}

TEST(ProcessRunnerTest, LargeOutputsOnBothStreamsWhileInputIsFedDoNotDeadlock) {
  // Far more than a pipe holds, on both outputs, while the input is still being
  // written: any blocking read or write order would hang here.
  CProcessSpec spec = Shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; cat");
  // The shell finishes the head pipeline before it starts cat, so nothing reads this input until
  // all 3000000 bytes of standard error have been taken.
  spec.m_strStdin = std::string(2000000, 'i');
  const CProcessResult result = RunProcess(spec);
  ASSERT_FALSE(result.m_bTimedOut) << "exit status " << result.m_nExitStatus;
  EXPECT_EQ(result.m_nExitStatus, 0);
  EXPECT_EQ(result.m_strStderr, std::string(3000000, 'e'));
  EXPECT_EQ(result.m_strStdout, spec.m_strStdin);
}

TEST(ProcessRunnerTest, ArgumentsWorkingFolderAndEnvironmentReachTheChild) {
  CTempFolder folder;
  CProcessSpec spec = Shell("pwd; printf '%s|' \"$0\" \"$1\" \"$BRIMLOAD_TEST_VALUE\"");
  // After sh -c and its script, the next argument becomes $0 and the one after it $1.
  spec.m_arguments.push_back("two words");
  spec.m_arguments.push_back("");
  spec.m_strWorkingFolder = folder.Path();
  // Only the first equals sign ends the name, so the child sees the value a=b.
  spec.m_environment = {"BRIMLOAD_TEST_VALUE=a=b"};
  const CProcessResult result = RunProcess(spec);
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  EXPECT_EQ(result.m_strStdout, folder.Path() + "\ntwo words||a=b|");
}

TEST(ProcessRunnerTest, ClosedInputReadsAsEndOfInput) {
  const CProcessResult result = RunProcess(Shell("if read line; then echo got; else echo eof; fi"));
  EXPECT_EQ(result.m_strStdout, "eof\n") << result.Describe();
}

TEST(ProcessRunnerTest, ChildThatIgnoresItsInputDoesNotKillTheCaller) {
  // The shell closes its input and exits with most of the bytes unwritten; writing to a pipe
  // without a reader raises SIGPIPE, which by default ends the writer.
  CProcessSpec spec = Shell("exec 0<&-; exit 3");
  spec.m_strStdin = std::string(1000000, 'x');
  const CProcessResult result = RunProcess(spec);
  EXPECT_EQ(result.m_nExitStatus, 3) << result.Describe();
}

TEST(ProcessRunnerTest, TimeOutKillsTheChild) {
  // With exec, sleep takes over the shell's process, so the kill leaves no grandchild holding the
  // output open for 30 seconds.
  CProcessSpec spec = Shell("echo started; exec sleep 30");
  spec.m_nTimeoutMs = 300;
  const CProcessResult result = RunProcess(spec);
  EXPECT_TRUE(result.m_bTimedOut);
  EXPECT_EQ(result.m_nSignal, 9);
  EXPECT_EQ(result.m_nExitStatus, -1);
  EXPECT_EQ(result.m_strStdout, "started\n");
}

TEST(ProcessRunnerTest, InputKeptOpenCanBeSentLaterAndClosed) {
  CProcessSpec spec = Shell("read a; echo \"first $a\"; read b; echo \"second $b\"; read c || echo end");
  spec.m_bCloseStdin = false;
  CChildProcess child;
  ASSERT_TRUE(child.Start(spec));
  child.SendStdin("one\n");
  ASSERT_TRUE(child.WaitForStdout("first one\n", 5000)) << child.Stdout();
  EXPECT_FALSE(child.Ended(100));
  child.SendStdin("two\n");
  ASSERT_TRUE(child.WaitForStdout("second two\n", 5000)) << child.Stdout();
  // The third read fails at end of input, which prints "end" and lets the script finish.
  child.CloseStdin();
  const CProcessResult result = child.Wait(5000);
  EXPECT_FALSE(result.m_bTimedOut);
  EXPECT_EQ(result.m_strStdout, "first one\nsecond two\nend\n");
}

TEST(ProcessRunnerTest, MissingProgramOrFolderIsReportedNotRun) {
  CProcessSpec missingBinary;
  missingBinary.m_strBinary = "/nonexistent/program";
  const CProcessResult noBinary = RunProcess(missingBinary);
  EXPECT_FALSE(noBinary.m_bStarted);
  EXPECT_NE(noBinary.m_strStartError.find("No such file"), std::string::npos) << noBinary.m_strStartError;

  CProcessSpec missingFolder = Shell("true");
  missingFolder.m_strWorkingFolder = "/nonexistent/folder";
  EXPECT_FALSE(RunProcess(missingFolder).m_bStarted);
}

TEST(ProcessRunnerTest, DestroyingARunningChildKillsAndReapsIt) {
  // Declared outside the block because the id is needed after the child's destructor has run;
  // signal 0 only probes, and would still succeed on a killed child not yet reaped.
  pid_t nPid = -1;
  {
    CChildProcess child;
    CProcessSpec spec = Shell("exec sleep 30");
    spec.m_bCloseStdin = false;
    ASSERT_TRUE(child.Start(spec));
    nPid = child.Pid();
  }
  // Reaped: the id no longer names a child of ours.
  EXPECT_EQ(kill(nPid, 0), -1);
}

}  // namespace
