// Runs two commands joined by a raw pseudo-terminal pair: the first with its
// standard input and output on the slave (where a program opens a serial
// port), the second on the master (the far end, the receiver). Prints the wall
// time until the receiver ends; the sender gets a few seconds more to finish,
// then is killed, so that a sender stuck on a line whose far end left cannot
// hang the benchmark. The exit status is the receiver's.
//   pty-pair-run CMD_ON_SLAVE... -- CMD_ON_MASTER...
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
pid_t Spawn(std::vector<char*> argv, int nFd) {
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(nFd, STDIN_FILENO);
    dup2(nFd, STDOUT_FILENO);
    execvp(argv[0], argv.data());
    std::perror(argv[0]);
    _exit(127);
  }
  return pid;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> slaveCommand, masterCommand;
  bool bMaster = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0 && !bMaster) {
      bMaster = true;
      continue;
    }
    (bMaster ? masterCommand : slaveCommand).push_back(argv[i]);
  }
  if (slaveCommand.empty() || masterCommand.empty()) {
    std::fprintf(stderr, "usage: pty-pair-run CMD_ON_SLAVE... -- CMD_ON_MASTER...\n");
    return 2;
  }
  termios raw{};
  cfmakeraw(&raw);
  int nMaster = -1, nSlave = -1;
  if (openpty(&nMaster, &nSlave, nullptr, &raw, nullptr) != 0) {
    std::perror("openpty");
    return 1;
  }
  auto t0 = std::chrono::steady_clock::now();
  pid_t pidSlave = Spawn(slaveCommand, nSlave);
  pid_t pidMaster = Spawn(masterCommand, nMaster);
  close(nSlave);
  close(nMaster);
  int nStatusMaster = 0;
  waitpid(pidMaster, &nStatusMaster, 0);
  double fSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::fprintf(stderr, "wall %.3f\n", fSeconds);
  int nStatusSlave = 0;
  for (int i = 0; i < 50 && waitpid(pidSlave, &nStatusSlave, WNOHANG) == 0; ++i) usleep(100000);
  if (waitpid(pidSlave, &nStatusSlave, WNOHANG) == 0) {
    kill(pidSlave, SIGKILL);
    waitpid(pidSlave, &nStatusSlave, 0);
  }
  return WIFEXITED(nStatusMaster) && WEXITSTATUS(nStatusMaster) == 0 ? 0 : 1;
}
