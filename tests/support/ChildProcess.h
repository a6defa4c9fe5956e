#pragma once
// Running programs from tests, one way for all: a child with its standard streams in files (or a
// descriptor given), its environment changed as asked, waited for with a time limit and killed
// after it, so a hung child fails its test instead of hanging the suite.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kwelvox::test {

using Env = std::vector<std::pair<std::string, std::string>>;  // NAME, value

struct ChildLaunch {
  std::vector<std::string> args = {};  // args[0]: the program, looked up on PATH when it has no slash
  Env env = {};                        // set over the test's own environment
  std::vector<std::string> unsetEnv = {};
  std::string workDir = {};  // empty: the test's
  std::string stdinPath = "/dev/null";
  std::string stdoutPath = "/dev/null";
  std::string stderrPath = "/dev/null";
  int stdoutFd = -1;            // >= 0: this descriptor is the child's stdout (a pipe, say)
  int stderrFd = -1;            // >= 0: this descriptor is the child's stderr (a terminal, say)
  bool dieWithTest = false;     // SIGKILL when the test process ends, however it ends
  bool defaultSignals = false;  // SIGINT and SIGTERM at their defaults, whatever the test ignores
};

// The test's environment with `unset` left out and `env` set over it, as NAME=value entries.
std::vector<std::string> ChildEnvironment(const Env& env, const std::vector<std::string>& unset = {});

// Starts the child; -1 when it could not be started.
pid_t Spawn(const ChildLaunch& launch);
// Its exit code once it has ended; -1 when a signal ended it (or pid is not a child).
int Wait(pid_t pid);
// As Wait, within `timeout`; nullopt when it is still running then.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout);
// SIGTERM, then Wait.
int Terminate(pid_t pid);
// SIGKILL and reap; nothing for pid <= 0.
void Kill(pid_t pid);

struct ChildResult {
  int exitCode = -1;  // -1 when it did not exit by itself
  int signal = 0;     // the signal that ended it, if one did
  bool timedOut = false;
  std::string out, err;
};
// Waits up to `timeLimit`, then kills it (timedOut).
ChildResult WaitChild(pid_t pid, std::chrono::seconds timeLimit);
// Runs the child to its end; what it wrote to stdout and stderr is returned (the output paths
// given are replaced by files of its own). A child still running after `timeLimit` is killed, and
// the test fails.
ChildResult Run(ChildLaunch launch, std::chrono::seconds timeLimit = std::chrono::seconds(60));
// The common case: the exit code (-1 for a signal), stdout and stderr.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr,
               const Env& env = {});

}  // namespace kwelvox::test
