/*
 * Runs weston as a child with its socket, logs and settings in private folders, and judges it
 * ready by the files it makes. Both constructors choose a backend and end in start(), which builds
 * the command line, launches the child and sets ok_. Clients then connect through the entries of
 * ClientEnv, and ProtocolLog reads back what weston wrote about them.
 */
#include "wayland.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace host {

namespace {

constexpr const char* kSocket = "wayland-lumascope";

}  // namespace

Wayland::Wayland() {
  start({"--backend=headless-backend.so"}, {});
}

Wayland::Wayland(const XServer& x) {
  std::vector<std::string> env;
  // Only the display is taken over: start() adds this object's own runtime and configuration
  // folders, so weston shares neither with the X server's clients.
  for (const std::string& entry : x.ClientEnv()) {
    if (entry.starts_with("DISPLAY=")) env.push_back(entry);
  }
  start({"--backend=x11-backend.so"}, env);
}

void Wayland::start(const std::vector<std::string>& backend, std::vector<std::string> env) {
  // The pixman renderer draws without a GPU; an idle time of 0 keeps the output from ever
  // blanking; no weston.ini of the user's changes what the tests see.
  std::vector<std::string> argv{"weston"};
  argv.insert(argv.end(), backend.begin(), backend.end());
  argv.insert(argv.end(),
              {std::string("--socket=") + kSocket, "--idle-time=0", "--no-config", "--use-pixman",
               "--width=" + std::to_string(kWidth), "--height=" + std::to_string(kHeight),
               "--logger-scopes=log,proto", "--log=" + runtime_.file("weston.log")});
  env.insert(env.end(),
             {"XDG_RUNTIME_DIR=" + runtime_.path(), "XDG_CONFIG_HOME=" + config_.path()});
  weston_.emplace(argv, env, runtime_.file("weston.stderr"));
  const std::string socket = runtime_.file(kSocket);
  ok_ = WaitUntil(
      [&] {
        // Both files must exist while weston runs, as the files alone would not show that it
        // survived its start.
        return weston_->running() && std::filesystem::exists(socket + ".lock") &&
               std::filesystem::exists(socket);
      },
      kStartDeadline);
}

Wayland::~Wayland() {
  // The folders are declared before weston_, so they outlive it: it has ended before its socket
  // and log are removed.
  if (weston_ && weston_->running()) {
    kill(weston_->pid(), SIGTERM);
    weston_->Wait(kStepDeadline);
  }
}

std::optional<std::string> Wayland::Missing() {
  std::istringstream path(getenv("PATH") ? getenv("PATH") : "");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    if (!dir.empty() && access((dir + "/weston").c_str(), X_OK) == 0) return std::nullopt;
  }
  return "weston is not installed";
}

std::vector<std::string> Wayland::ClientEnv() const {
  return {std::string("WAYLAND_DISPLAY=") + kSocket, "XDG_RUNTIME_DIR=" + runtime_.path(),
          "QT_QPA_PLATFORM=wayland", "DISPLAY=", "XDG_CONFIG_HOME=" + config_.path()};
}

std::string Wayland::ProtocolLog() const {
  std::ifstream in(runtime_.file("weston.log"));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace host
