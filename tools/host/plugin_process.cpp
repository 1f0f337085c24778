#include "plugin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "pluginhost/stream.h"
#include "process.h"

extern char** environ;

namespace host {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Closes whichever pipe ends are still open when a start fails half-way.
struct Pipes {
  int toChild[2] = {-1, -1};
  int fromChild[2] = {-1, -1};
  ~Pipes() {
    for (int* fd : {&toChild[0], &toChild[1], &fromChild[0], &fromChild[1]})
      closeFd(*fd);
  }
};

}  // namespace

base::Result<PluginProcess> PluginProcess::Start(const std::string& path) {
  Pipes p;
  if (pipe2(p.toChild, O_CLOEXEC) != 0 || pipe2(p.fromChild, O_CLOEXEC) != 0) {
    return kSpawnFailed;
  }
  // A content reply line is larger than a pipe holds by default; with room for a whole line
  // the host writes it in one go instead of waiting for the plug-in to drain the pipe.
  pluginhost::WidenPipe(p.toChild[1]);
  pluginhost::WidenPipe(p.fromChild[0]);
  pid_t pid = -1;
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const SpawnSetup setup(p.toChild[0], p.fromChild[1]);
  const int rc =
      posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), argv, environ);
  if (rc != 0) return kSpawnFailed;

  PluginProcess process(pid, p.toChild[1], p.fromChild[0]);
  p.toChild[1] = -1;
  p.fromChild[0] = -1;
  return process;
}

PluginProcess::PluginProcess(PluginProcess&& other) noexcept
    : pid_(other.pid_), input_(other.input_), output_(other.output_) {
  other.pid_ = -1;
  other.input_ = -1;
  other.output_ = -1;
}

PluginProcess::~PluginProcess() {
  if (pid_ > 0) Wait();
  closeFd(output_);
}

void PluginProcess::CloseInput() {
  closeFd(input_);
}

void PluginProcess::Terminate() {
  if (pid_ > 0) kill(pid_, SIGTERM);
}

int PluginProcess::Wait() {
  CloseInput();
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  // The read end stays open until the child is gone: a late write of the plug-in must not
  // turn into a SIGPIPE that masks its real exit status.
  closeFd(output_);
  if (r < 0) return 128;
  return ExitStatus(status);
}

}  // namespace host
