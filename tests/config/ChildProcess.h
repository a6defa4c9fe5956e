#pragma once
// Runs one of our programs as a child, the way a user or a script would, in the current
// directory: its stdout and stderr go through files there and are read back. A child that
// hangs is killed after a time limit and reported, so a test never waits for ever.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kwelvox::test {

struct ChildResult {
  int exitCode = -1;  // -1 when it did not exit by itself
  int signal = 0;     // the signal that ended it, if one did
  bool timedOut = false;
  std::string out, err;
};

struct ChildOptions {
  std::vector<std::string> setEnv;    // NAME=value, over the test's own environment
  std::vector<std::string> unsetEnv;  // names to leave out
  std::chrono::seconds timeLimit{60};
};

inline std::string SlurpFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The environment a child gets: the test's, without unsetEnv and the names setEnv gives.
inline std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
  std::vector<std::string> env = options.setEnv;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const std::string& u : options.unsetEnv) dropped |= u == name;
    for (const std::string& s : options.setEnv) dropped |= s.substr(0, s.find('=')) == name;
    if (!dropped) env.push_back(entry);
  }
  return env;
}

// Starts `program` with `args`; stdin from /dev/null, stdout and stderr into the files named
// (an empty name: keep the test's own, or what extraActions puts there). Returns the pid, or
// -1 after a failed expectation.
inline pid_t SpawnChild(const std::string& program, std::vector<std::string> args, const ChildOptions& options,
                        const std::string& outFile, const std::string& errFile,
                        posix_spawn_file_actions_t* extraActions = nullptr,
                        const posix_spawnattr_t* attributes = nullptr) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(options);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t ownActions;
  posix_spawn_file_actions_t* actions = extraActions;
  if (!actions) {
    posix_spawn_file_actions_init(&ownActions);
    actions = &ownActions;
  }
  posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  if (!outFile.empty())
    posix_spawn_file_actions_addopen(actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!errFile.empty())
    posix_spawn_file_actions_addopen(actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], actions, attributes, argv.data(), envp.data());
  if (!extraActions) posix_spawn_file_actions_destroy(&ownActions);
  EXPECT_EQ(spawned, 0) << program;
  return spawned == 0 ? pid : -1;
}

// Waits for the child, killing it once the time limit is past.
inline void WaitForChild(pid_t pid, std::chrono::seconds timeLimit, ChildResult& result) {
  const auto deadline = std::chrono::steady_clock::now() + timeLimit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      ADD_FAILURE() << "waitpid failed";
      return;
    }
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
}

inline ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                            const ChildOptions& options = {}) {
  ChildResult result;
  const pid_t pid = SpawnChild(program, args, options, "stdout.txt", "stderr.txt");
  if (pid < 0) return result;
  WaitForChild(pid, options.timeLimit, result);
  EXPECT_FALSE(result.timedOut) << program << " still ran after " << options.timeLimit.count() << " s";
  result.out = SlurpFile("stdout.txt");
  result.err = SlurpFile("stderr.txt");
  return result;
}

}  // namespace kwelvox::test
