#pragma once

// A plug-in's pipes, for tests and benchmarks that play the host in this process: they read
// and write them with host::Lines and host::WriteAll.

namespace testsupport {

// Two pipes between a host played here and a plug-in side: the plug-in reads PluginInput and
// writes PluginOutput, the host writes HostOutput and reads HostInput. Every end is closed
// once, by its Close call or on destruction. Aborts when the pipes cannot be made, as nothing
// that uses them could go on.
class Pipes {
 public:
  Pipes();
  ~Pipes();
  Pipes(const Pipes&) = delete;
  Pipes& operator=(const Pipes&) = delete;

  int PluginInput() const { return toPlugin_[0]; }
  int PluginOutput() const { return fromPlugin_[1]; }
  int HostInput() const { return fromPlugin_[0]; }
  int HostOutput() const { return toPlugin_[1]; }

  // The plug-in sees the end of its input once it has read what was sent.
  void CloseHostOutput();
  // The plug-in's writes fail from now on.
  void CloseHostInput();
  // The host sees the end of the plug-in's output once it has read what was written.
  void ClosePluginOutput();

 private:
  int toPlugin_[2] = {-1, -1};
  int fromPlugin_[2] = {-1, -1};
};

}  // namespace testsupport
