/*
 * Starts child processes with fork and exec and collects how they ended. Spawn hands back a pid
 * that the test must then reap through one of the waiting or killing functions; once reaped, the
 * pid must not be used again. Wait and Terminate block without a limit, while WaitExit and
 * WaitChild poll against a steady clock. Run and RunProgram cover the whole path: temporary output
 * files, Spawn, wait, read back, remove.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/Files.h"

extern char** environ;

namespace kwelvox::test {

namespace {

// The pointers lead into `strings`, which must outlive them and stay unchanged; exec finds the end
// of the list by the closing null.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// A file of our own in /tmp, its name returned; the child writes it, the test reads it back.
std::string TemporaryFile(const char* what) {
  std::string name = std::string("/tmp/kwelvox-") + what + "-XXXXXX";
  // mkstemp writes the chosen name over the XXXXXX in place. The descriptor is closed because the
  // child opens the file by name.
  const int fd = ::mkstemp(name.data());
  if (fd >= 0) ::close(fd);
  return name;
}

}  // namespace

std::vector<std::string> ChildEnvironment(const Env& env, const std::vector<std::string>& unset) {
  std::vector<std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // PATH=/bin gives PATH; an entry without '=' counts as a name in full.
    const std::string name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const std::string& u : unset) dropped = dropped || u == name;
    // Inherited entries that `env` sets are left out, so the child doesn't see two values for one
    // name. A name in both `unset` and `env` ends up set.
    for (const auto& [key, value] : env) dropped = dropped || key == name;
    if (!dropped) merged.push_back(entry);
  }
  for (const auto& [key, value] : env) merged.push_back(key + "=" + value);
  return merged;
}

pid_t Spawn(const ChildLaunch& launch) {
  if (launch.args.empty()) return -1;
  // Everything the child needs is made before fork: between fork and exec only async-signal-
  // safe calls are allowed (another thread of the test may hold malloc's lock).
  std::vector<std::string> argStore(launch.args);
  std::vector<char*> argv = Pointers(argStore);
  std::vector<std::string> envStore = ChildEnvironment(launch.env, launch.unsetEnv);
  std::vector<char*> envp = Pointers(envStore);
  // Taken before fork, so that the child can tell whether it has been handed to another parent.
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  // From here on only the child runs. It leaves by exec or _exit, so the test's exit handlers and
  // stdio buffers are not run twice. A failed step or exec shows up as exit code 127 from the
  // wait, not as -1 from Spawn.
  if (pid != 0) return pid;  // the test, or -1
  if (launch.dieWithTest) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test ended before prctl took effect
  }
  // Exec resets caught signals to their defaults but keeps ignored ones ignored, so a child of a
  // test that ignores SIGINT would ignore it too.
  if (launch.defaultSignals) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
  }
  // Comes before the opens, so relative stream paths are resolved in `workDir`.
  if (!launch.workDir.empty() && ::chdir(launch.workDir.c_str()) != 0) ::_exit(127);
  const int in = ::open(launch.stdinPath.c_str(), O_RDONLY);
  const int out =
      launch.stdoutFd >= 0 ? launch.stdoutFd : ::open(launch.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err =
      launch.stderrFd >= 0 ? launch.stderrFd : ::open(launch.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

int Wait(pid_t pid) {
  // waitpid reads 0 and -1 as "any child" of a group or of the process, which could reap some
  // other child.
  if (pid <= 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A result of -1 means ended by a signal or not a child; only nullopt means still running, and
// then the pid still has to be reaped.
std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    // Checked after the poll, so a timeout of 0 still looks once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Terminate(pid_t pid) {
  // kill with 0 or -1 would signal the test's own process group or nearly every process of the
  // user.
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  // A child that handles SIGTERM and exits gives its own code; one that dies of it gives -1.
  return Wait(pid);
}

void Kill(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

ChildResult WaitChild(pid_t pid, std::chrono::seconds timeLimit) {
  ChildResult result;
  if (pid <= 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return result;
    if (std::chrono::steady_clock::now() > deadline) {
      // The child may exit just before the kill arrives; `timedOut` is then set together with a
      // real exit code.
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

ChildResult Run(ChildLaunch launch, std::chrono::seconds timeLimit) {
  launch.stdoutPath = TemporaryFile("out");
  launch.stderrPath = TemporaryFile("err");
  // Spawn prefers a descriptor to a path, so one left set would bypass the files.
  launch.stdoutFd = launch.stderrFd = -1;
  const pid_t pid = Spawn(launch);
  EXPECT_GT(pid, 0) << launch.args.front() << " could not be started";
  ChildResult result = WaitChild(pid, timeLimit);
  EXPECT_FALSE(result.timedOut) << launch.args.front() << " still ran after " << timeLimit.count() << " s";
  result.out = Slurp(launch.stdoutPath);
  result.err = Slurp(launch.stderrPath);
  std::remove(launch.stdoutPath.c_str());
  std::remove(launch.stderrPath.c_str());
  return result;
}

int RunProgram(const std::vector<std::string>& args, std::string* out, std::string* err, const Env& env) {
  ChildLaunch launch;
  launch.args = args;
  launch.env = env;
  launch.stdoutPath = TemporaryFile("out");
  launch.stderrPath = TemporaryFile("err");
  const int code = Wait(Spawn(launch));
  if (out) *out = Slurp(launch.stdoutPath);
  if (err) *err = Slurp(launch.stderrPath);
  std::remove(launch.stdoutPath.c_str());
  std::remove(launch.stderrPath.c_str());
  return code;
}

}  // namespace kwelvox::test
