#pragma once

// Child processes on pipes: the X server and the programs the demo host runs to play a user,
// and the programs under test in the end-to-end tests. Every wait has a deadline.

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lines.h"

namespace host {

using Duration = std::chrono::milliseconds;

inline constexpr Duration kStartDeadline = std::chrono::seconds(20);  // a window or a first line
inline constexpr Duration kStepDeadline = std::chrono::seconds(10);   // any later step

// posix_spawn's file actions and attributes for one child, released on destruction. The
// child's standard input and output are the descriptors given, and SIGPIPE is back at its
// default in the child: we ignore it to see a dead child as a failed write, and the child
// must not inherit that. Used by the thread that starts the child.
class SpawnSetup {
 public:
  SpawnSetup(int input, int output);
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child's standard error goes to the file `path`, made or emptied, instead of ours.
  void ErrorsTo(const std::string& path);
  // The child leads a process group of its own, so that a kill of the group reaches whatever
  // it started too.
  void OwnGroup();

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  short flags_ = POSIX_SPAWN_SETSIGDEF;
};

// An exit status as a shell tells it from waitpid's: the exit code, or 128 + the signal that
// ended the child.
int ExitStatus(int waitStatus);

// A child process with pipes on its standard input and output; its standard error goes to a
// file. The environment is ours with `env` ("NAME=value") laid over it. The child leads a
// process group of its own, and destroying a process that still runs kills the group. Used by
// one thread.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::string& stderrFile);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Write(std::string_view bytes);
  void CloseInput();
  // Closes the reading end of the child's standard output, as a host that went away does;
  // the child's next write fails.
  void CloseOutput();
  // The next line of standard output without its line feed; none at the deadline or at the
  // end of the output.
  std::optional<std::string> ReadLine(Duration deadline = kStepDeadline) {
    return out_.Read(deadline);
  }
  // Everything further on standard output up to its end; none at the deadline.
  std::optional<std::string> ReadToEnd(Duration deadline = kStepDeadline) {
    return out_.ReadToEnd(deadline);
  }
  // The exit status (128 + signal when killed by one); none at the deadline, when the process
  // is killed.
  std::optional<int> Wait(Duration deadline = kStepDeadline);
  bool running();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int outFd_ = -1;
  Lines out_{-1};
  std::optional<int> status_;
};

// Runs `argv` to its end with `input` on its standard input and `env` laid over our
// environment, dropping what it writes. True when it exited with status 0 within
// kStartDeadline; it is killed at the deadline.
bool Run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
         std::string_view input = {});

// Polls `done` every 20 ms until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& done, Duration deadline = kStepDeadline);

}  // namespace host
