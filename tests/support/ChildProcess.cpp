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

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// A file of our own in /tmp, its name returned; the child writes it, the test reads it back.
std::string TemporaryFile(const char* what) {
  std::string name = std::string("/tmp/kwelvox-") + what + "-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd >= 0) ::close(fd);
  return name;
}

}  // namespace

std::vector<std::string> ChildEnvironment(const Env& env, const std::vector<std::string>& unset) {
  std::vector<std::string> merged;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const std::string& u : unset) dropped = dropped || u == name;
    for (const auto& [key, value] : env) dropped = dropped || key == name;
    if (!dropped) merged.push_back(entry);
  }
  for (const auto& [key, value] : env) merged.push_back(key + "=" + value);
  return merged;
}

pid_t Spawn(const ChildSpec& spec) {
  if (spec.args.empty()) return -1;
  // Everything the child needs is made before fork: between fork and exec only async-signal-
  // safe calls are allowed (another thread of the test may hold malloc's lock).
  std::vector<std::string> argStore(spec.args);
  std::vector<char*> argv = Pointers(argStore);
  std::vector<std::string> envStore = ChildEnvironment(spec.env, spec.unsetEnv);
  std::vector<char*> envp = Pointers(envStore);
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid != 0) return pid;  // the test, or -1
  if (spec.dieWithTest) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the test ended before prctl took effect
  }
  if (spec.defaultSignals) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
  }
  if (!spec.workDir.empty() && ::chdir(spec.workDir.c_str()) != 0) ::_exit(127);
  const int in = ::open(spec.stdinPath.c_str(), O_RDONLY);
  const int out =
      spec.stdoutFd >= 0 ? spec.stdoutFd : ::open(spec.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err =
      spec.stderrFd >= 0 ? spec.stderrFd : ::open(spec.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

int Wait(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Terminate(pid_t pid) {
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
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

ChildResult Run(ChildSpec spec, std::chrono::seconds timeLimit) {
  spec.stdoutPath = TemporaryFile("out");
  spec.stderrPath = TemporaryFile("err");
  spec.stdoutFd = spec.stderrFd = -1;
  const pid_t pid = Spawn(spec);
  EXPECT_GT(pid, 0) << spec.args.front() << " could not be started";
  ChildResult result = WaitChild(pid, timeLimit);
  EXPECT_FALSE(result.timedOut) << spec.args.front() << " still ran after " << timeLimit.count() << " s";
  result.out = Slurp(spec.stdoutPath);
  result.err = Slurp(spec.stderrPath);
  std::remove(spec.stdoutPath.c_str());
  std::remove(spec.stderrPath.c_str());
  return result;
}

int RunProgram(const std::vector<std::string>& args, std::string* out, std::string* err, const Env& env) {
  ChildSpec spec;
  spec.args = args;
  spec.env = env;
  spec.stdoutPath = TemporaryFile("out");
  spec.stderrPath = TemporaryFile("err");
  const int code = Wait(Spawn(spec));
  if (out) *out = Slurp(spec.stdoutPath);
  if (err) *err = Slurp(spec.stderrPath);
  std::remove(spec.stdoutPath.c_str());
  std::remove(spec.stderrPath.c_str());
  return code;
}

}  // namespace kwelvox::test
