/*
 * Runs child programs with pipes on their standard input and output and collects their exit
 * status. The Process constructor merges the environment, spawns through SpawnSetup and keeps the
 * parent's pipe ends. status_ stays empty until the child is reaped or the spawn fails; once it is
 * set, pid_ is neither signalled nor waited for again. Run chains the steps for a one-off command.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// A write into the pipe of a child that has died must fail, not end the program.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

SpawnSetup::SpawnSetup(int input, int output) {
  posix_spawn_file_actions_init(&actions_);
  // dup2 clears close-on-exec on the copies; every other pipe end closes at exec.
  posix_spawn_file_actions_adddup2(&actions_, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO);
  posix_spawnattr_init(&attributes_);
  // An ignored signal stays ignored across exec, and this program ignores SIGPIPE, so it is listed
  // for a reset to its default action.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes_, &defaults);
  posix_spawnattr_setflags(&attributes_, flags_);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attributes_);
}

void SpawnSetup::ErrorsTo(const std::string& path) {
  posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

// Group 0 makes the child the leader of a group numbered by its own pid, which is what lets
// kill(-pid_) reach its descendants too. The call replaces the whole flag set, so flags_
// accumulates the bits.
void SpawnSetup::OwnGroup() {
  posix_spawnattr_setpgroup(&attributes_, 0);
  flags_ |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attributes_, flags_);
}

// A child that exits with 3 gives 3; one killed by SIGKILL (9) gives 137.
int ExitStatus(int waitStatus) {
  return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : WEXITSTATUS(waitStatus);
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& stderrFile) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = std::any_of(env.begin(), env.end(), [&](const std::string& o) {
      // The "=" is part of the comparison, so an override of PATHX does not drop PATH.
      return o.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    });
    if (!overridden) environment.emplace_back(entry);
  }
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (std::string& e : environment)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  {
    SpawnSetup setup(in[0], out[1]);
    setup.ErrorsTo(stderrFile);
    setup.OwnGroup();
    if (posix_spawnp(&pid_, args[0], setup.actions(), setup.attributes(), args.data(),
                     envp.data()) != 0) {
      pid_ = -1;
    }
  }
  // The parent must drop its copies of the child's ends: while it held out[1], reading the output
  // would never reach the end.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  outFd_ = out[0];
  out_ = Lines(outFd_);
  // A failed spawn looks like a child that exited with 127, so Wait and running return without
  // calling waitpid.
  if (pid_ < 0) status_ = 127;
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    kill(-pid_, SIGKILL);
    Wait(kStepDeadline);
  }
  CloseInput();
  if (outFd_ >= 0) close(outFd_);
}

bool Process::Write(std::string_view bytes) {
  return WriteAll(in_, bytes);
}

void Process::CloseInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Process::CloseOutput() {
  if (outFd_ >= 0) close(outFd_);
  outFd_ = -1;
  out_ = Lines(-1);
}

std::optional<int> Process::Wait(Duration deadline) {
  if (status_) return status_;
  // A pidfd turns readable when the process ends, which allows a wait with a deadline. If none can
  // be opened, ended stays true and waitpid blocks for as long as the child runs.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  bool ended = true;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const Clock::time_point until = Clock::now() + deadline;
    int r;
    do {
      r = poll(&p, 1, PollTimeout(until));
    } while (r < 0 && errno == EINTR);
    ended = r > 0;
    close(pidfd);
  }
  // The kill comes first so that waitpid can return. This call then reports none, but status_ is
  // kept and later calls return it.
  if (!ended) kill(-pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = ExitStatus(status);
  if (!ended) return std::nullopt;
  return status_;
}

bool Process::running() {
  if (status_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // waitpid has just reaped the child, so its status must be stored now; it cannot be fetched
    // twice.
    status_ = ExitStatus(status);
    return false;
  }
  return true;
}

bool Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
         std::string_view input) {
  Process p(argv, env, "/dev/null");
  if (!input.empty()) p.Write(input);
  // Closing the input first lets a child that reads to the end of its input finish, and so end its
  // output.
  p.CloseInput();
  p.ReadToEnd(kStartDeadline);
  // A missed deadline yields an empty optional, which does not equal 0 and so counts as failure.
  return p.Wait(kStartDeadline) == 0;
}

bool WaitUntil(const std::function<bool()>& done, Duration deadline) {
  const Clock::time_point until = Clock::now() + deadline;
  for (;;) {
    // Testing before looking at the clock means done() runs at least once, even with a zero
    // deadline.
    if (done()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace host
