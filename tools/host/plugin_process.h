#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace host {

inline constexpr base::Error kSpawnFailed{"cannot start the plug-in"};

// The plug-in as a child process: its standard input and output are pipes held by the host,
// its standard error is the host's. Used by one thread. Destroying a process that was not
// waited for closes the pipes and waits for the child, so no zombie is left behind.
class PluginProcess {
 public:
  static base::Result<PluginProcess> Start(const std::string& path);

  PluginProcess(PluginProcess&& other) noexcept;
  PluginProcess& operator=(PluginProcess&&) = delete;
  PluginProcess(const PluginProcess&) = delete;
  ~PluginProcess();

  int input() const { return input_; }    // the host writes here
  int output() const { return output_; }  // the host reads here

  // Ends the plug-in's input: it sees the end of its standard input.
  void CloseInput();
  // Asks a plug-in that broke the protocol to end (SIGTERM).
  void Terminate();
  // Waits for the child; returns its exit status, or 128 + the signal that ended it.
  int Wait();

 private:
  PluginProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace host
