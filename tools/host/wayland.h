#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "temp_dir.h"
#include "xserver.h"

namespace host {

// A private Wayland compositor: Debian's weston with its desktop shell, listening on a socket
// in a private runtime directory, with a log of every request and event that any client and
// the compositor exchange (ProtocolLog). Headless, it has no screen and no input: a client's
// windows exist only in that log. On an X server, weston draws its one output into a top-level
// window of that server (titled kOutputTitle), whose keys it hands to the focused Wayland
// window and whose captures show what the compositor shows. Environment entries for clients:
// the socket, the runtime directory, Qt's Wayland platform, no X display and a private
// configuration folder. Used by one thread; the compositor ends with this object.
class Wayland {
 public:
  static constexpr const char* kOutputTitle = "Weston Compositor - screen0";
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 1024;

  Wayland();
  explicit Wayland(const XServer& x);
  ~Wayland();
  Wayland(const Wayland&) = delete;
  Wayland& operator=(const Wayland&) = delete;

  // Why a compositor cannot run here (weston is not installed), or none.
  static std::optional<std::string> Missing();

  bool ok() const { return ok_; }
  std::vector<std::string> ClientEnv() const;
  // The protocol exchanged so far, one message a line ("... rq xdg_toplevel@24.set_title(...)",
  // "... ev xdg_toplevel@24.configure(...)").
  std::string ProtocolLog() const;

 private:
  void start(const std::vector<std::string>& backend, std::vector<std::string> env);

  TempDir runtime_;
  TempDir config_;
  std::optional<Process> weston_;
  bool ok_ = false;
};

}  // namespace host
