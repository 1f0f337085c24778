// lumascope-host: a small desktop host for the Lumascope plug-in. It starts the plug-in as a
// child process, opens the given pictures in it with one open action, serves the plug-in's
// content reads from the files, prints the action's result when the user closes the window,
// and shuts the plug-in down. It doubles as the reference of how a careful host behaves.
// With --screenshots it needs no display: it runs the plug-in on a private X server under
// openbox, shows the pictures one after another as a user stepping through them would, and
// saves each as the desktop shows the window (screenshots.h).
//
// Exit status:
//   0    every action succeeded and the plug-in exited with status 0;
//   1    an action was answered with a failure (printed as "result: <code>: <summary>");
//   2    a usage error, no pictures, or the plug-in (or the X server for the screenshots)
//        could not be started, broke the protocol or ended before it answered;
//   3    with --screenshots, when all else went well but a picture did not load;
//   N    the plug-in itself exited with the non-zero status N, or 128 + the signal that
//        killed it (this takes precedence over 1 and 2, except when the host stopped a
//        plug-in that broke the protocol: that is 2).

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "content_server.h"
#include "plugin_process.h"
#include "pluginhost/envelope.h"
#include "pluginhost/json.h"
#include "pluginhost/records.h"
#include "pluginhost/stream.h"
#include "screenshots.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitActionFailed = 1;
constexpr int kExitTrouble = 2;
constexpr int kExitNotShown = 3;

constexpr const char* kUsage =
    "usage: lumascope-host [options] [PICTURE|FOLDER ...]\n"
    "Shows the pictures (folders: their picture files, sorted by name) in the Lumascope\n"
    "plug-in; without any, the bundled samples. Prints the action's result when the window\n"
    "is closed.\n"
    "  --plugin PATH        the plug-in program (default: lumascope next to this program)\n"
    "  --chunk N            largest chunk of one content read (default 65536)\n"
    "  --entry-bytes N      byte budget per picture (default 67108864)\n"
    "  --entry-reads N      content reads per picture (default 1024)\n"
    "  --session-bytes N    byte budget per action (default 4294967296)\n"
    "  --session-reads N    content reads per action (default 65536)\n"
    "  --repeat N           open the pictures N times, one action after another (default 1)\n"
    "  --timing             report on standard error when each open action was sent, and\n"
    "                       after it when the first content read came, when each picture\n"
    "                       was delivered and when the action was answered\n"
    "  --screenshots DIR    needs no display: run the plug-in on a private X server (Xvfb)\n"
    "                       under openbox, show each picture in turn until it has loaded,\n"
    "                       save the window with its frame as DIR/NN-NAME.png, then close\n"
    "                       it (needs Xvfb, openbox, xdotool and ImageMagick; not with\n"
    "                       --repeat)\n"
    "  --help               show this text\n"
    "Exit status: 0 when every action succeeded, 1 when one failed, 2 on a usage error or\n"
    "when the plug-in could not be started, broke the protocol or ended early; the plug-in's\n"
    "own status (128 + signal if killed) when it exited with a non-zero one; 3 when a\n"
    "picture did not load with --screenshots.\n";

struct Options {
  std::string plugin;
  std::int64_t chunk = 65536;
  std::int64_t entryBytes = 64 << 20;
  std::int64_t entryReads = 1024;
  std::int64_t sessionBytes = std::int64_t{4} << 30;
  std::int64_t sessionReads = 65536;
  std::int64_t repeat = 1;
  bool timing = false;
  bool help = false;
  std::string screenshots;  // the folder; empty: show the pictures on the display
  std::vector<std::string> paths;
};

std::optional<std::int64_t> parseNumber(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

fs::path ownDirectory() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : self.parent_path();
}

std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  o.plugin = (ownDirectory() / "lumascope").string();
  const std::pair<const char*, std::int64_t*> numeric[] = {{"--chunk", &o.chunk},
                                                           {"--entry-bytes", &o.entryBytes},
                                                           {"--entry-reads", &o.entryReads},
                                                           {"--session-bytes", &o.sessionBytes},
                                                           {"--session-reads", &o.sessionReads},
                                                           {"--repeat", &o.repeat}};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--timing") {
      o.timing = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      return o;
    }
    if (arg == "--") {
      for (++i; i < argc; ++i)
        o.paths.emplace_back(argv[i]);
      break;
    }
    if (!arg.starts_with("--")) {
      o.paths.emplace_back(arg);
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    std::string_view value = argv[++i];
    if (arg == "--plugin") {
      o.plugin = value;
      continue;
    }
    if (arg == "--screenshots") {
      if (value.empty()) return std::nullopt;
      o.screenshots = value;
      continue;
    }
    auto it = std::find_if(std::begin(numeric), std::end(numeric),
                           [&](const auto& n) { return arg == n.first; });
    std::optional<std::int64_t> number = parseNumber(value);
    if (it == std::end(numeric) || !number) return std::nullopt;
    *it->second = *number;
  }
  // Budgets are passed on as given, so that a refused grant can be tried; only the repeat
  // count must make sense here.
  if (o.repeat < 1 || (o.repeat > 1 && !o.screenshots.empty())) return std::nullopt;
  return o;
}

bool isPicture(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* known : {".jpg", ".jpeg", ".jpe", ".png", ".gif", ".bmp", ".tif", ".tiff",
                            ".webp", ".heic", ".heif", ".hif", ".avif", ".jxl"}) {
    if (ext == known) return true;
  }
  return false;
}

// Files as given; folders as their picture files sorted by name. Fails on a missing path.
std::optional<std::vector<fs::path>> collectPictures(const std::vector<std::string>& args) {
  std::vector<fs::path> out;
  for (const std::string& arg : args) {
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
      std::vector<fs::path> found;
      for (const fs::directory_entry& e : fs::directory_iterator(arg, ec)) {
        if (e.is_regular_file(ec) && isPicture(e.path())) found.push_back(e.path());
      }
      if (ec) {
        std::fprintf(stderr, "lumascope-host: cannot read folder %s\n", arg.c_str());
        return std::nullopt;
      }
      std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
      });
      out.insert(out.end(), found.begin(), found.end());
    } else if (fs::exists(arg, ec)) {
      out.emplace_back(arg);
    } else {
      std::fprintf(stderr, "lumascope-host: no such picture or folder: %s\n", arg.c_str());
      return std::nullopt;
    }
  }
  return out;
}

fs::path samplesFolder() {
  fs::path source = fs::path(LUMASCOPE_SOURCE_DIR) / "samples";
  std::error_code ec;
  if (fs::is_directory(source, ec)) return source;
  return ownDirectory() / ".." / "share" / "lumascope" / "samples";
}

// A fresh content token: 32 random bytes as 64 lowercase hexadecimal digits.
std::optional<std::string> freshToken() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

using Clock = std::chrono::steady_clock;

// Texts from the plug-in go to a terminal: control characters are shown as '?'.
std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The host's side of one protocol session over the plug-in's pipes.
class Session {
 public:
  // With a gate, each content reply waits until the gate lets its entry through.
  Session(int toPlugin, int fromPlugin, const Options& options, Clock::time_point started,
          host::ReadGate* gate)
      : writer_(toPlugin), reader_(fromPlugin), options_(options), started_(started), gate_(gate) {}

  // Outcome so far, as an exit status of the host (kExitOk, kExitActionFailed, kExitTrouble).
  int outcome() const { return outcome_; }
  // The plug-in sent something that no well-behaved plug-in sends.
  bool brokenProtocol() const { return brokenProtocol_; }

  bool Handshake() {
    if (writer_.Write(pluginhost::Envelope(pluginhost::kHandshakeID, pluginhost::kTypeHandshake))) {
      return ended();
    }
    std::optional<pluginhost::Message> echo = next();
    if (!echo) return false;
    if (echo->Type != pluginhost::kTypeHandshake || echo->ID != pluginhost::kHandshakeID ||
        !echo->Payload.empty()) {
      return broken("the plug-in did not echo the handshake");
    }
    return true;
  }

  // One open action for the pictures, served until the plug-in answers it.
  bool Open(int number, const std::vector<fs::path>& pictures) {
    std::optional<std::string> token = freshToken();
    if (!token) return broken("no random bytes for the content token");
    const std::string id = "open-" + std::to_string(number);
    const pluginhost::ContentHandle handle = grant(*token, pictures.size());
    std::vector<std::string> names, paths;
    for (const fs::path& p : pictures) {
      names.push_back(p.filename().string());
      paths.push_back(p.string());
    }
    const pluginhost::Message request = openRequest(id, names, handle);

    host::ContentServer server(id, std::move(paths), handle);
    const Clock::time_point sent = Clock::now();
    if (options_.timing) {
      std::fprintf(stderr, "timing: %s sent %.1f ms after the host started\n", id.c_str(),
                   std::chrono::duration<double, std::milli>(sent - started_).count());
    }
    if (writer_.Write(request)) return ended();
    bool firstRead = true;
    for (;;) {
      std::optional<pluginhost::Message> m = next();
      if (!m) return false;
      if (m->Type != pluginhost::kTypeRequest) return answered(id, *m, sent);
      if (options_.timing && firstRead) {
        std::fprintf(stderr, "timing: %s first content read after %.1f ms\n", id.c_str(),
                     millisSince(sent));
      }
      firstRead = false;
      const pluginhost::Message& reply = server.Answer(*m);
      const host::ContentServer::Served& s = server.last();
      if (gate_) gate_->Pass(s.entry);
      if (writer_.Write(reply)) return ended();
      // The plug-in decodes the reply before it asks for more: time to read its next chunk.
      server.ReadAhead();
      if (options_.timing && s.finished) {
        std::fprintf(stderr,
                     "timing: %s entry %lld (%s) delivered after %.1f ms: %lld bytes in %lld "
                     "reads\n",
                     id.c_str(), static_cast<long long>(s.entry),
                     names[static_cast<size_t>(s.entry)].c_str(), millisSince(sent),
                     static_cast<long long>(s.entryBytes), static_cast<long long>(s.entryReads));
      }
    }
  }

  void Shutdown() { writer_.Write(pluginhost::Envelope("shutdown", pluginhost::kTypeShutdown)); }

 private:
  // The grant of one action: the budgets of the options and a content token of its own.
  pluginhost::ContentHandle grant(std::string token, size_t entries) const {
    pluginhost::ContentHandle h;
    h.Token = std::move(token);
    h.SchemaVersion = pluginhost::kSchemaVersion;
    h.MaxChunkBytes = options_.chunk;
    h.MaxTotalBytes = options_.entryBytes;
    h.MaxReadRequests = options_.entryReads;
    h.EntryCount = static_cast<std::int64_t>(entries);
    h.MaxSessionTotalBytes = options_.sessionBytes;
    h.MaxSessionReadRequests = options_.sessionReads;
    return h;
  }

  static pluginhost::Message openRequest(const std::string& id, std::vector<std::string> names,
                                         const pluginhost::ContentHandle& handle) {
    auto viewer = std::make_shared<pluginhost::ViewerReference>();
    viewer->Names = std::move(names);
    viewer->Content = std::make_shared<const pluginhost::ContentHandle>(handle);
    pluginhost::ActionRequest action;
    action.Viewer = viewer;
    action.RequestID = id;
    action.CapabilityID = pluginhost::kCapability;
    action.ActionID = pluginhost::kActionOpen;
    action.WorkspaceID = "lumascope-host";
    return pluginhost::Envelope(id, pluginhost::kTypeRequest, pluginhost::kCapability,
                                pluginhost::kMethodExecute, pluginhost::Encode(action));
  }

  // Takes the plug-in's answer to the open action `id` and prints its result.
  bool answered(const std::string& id, const pluginhost::Message& m, Clock::time_point sent) {
    if (m.Type != pluginhost::kTypeResponse || m.ID != id ||
        m.Method != pluginhost::kMethodExecute || m.Capability != pluginhost::kCapability) {
      return broken("unexpected message from the plug-in");
    }
    pluginhost::ActionResult result;
    if (pluginhost::DecodeActionResult(m.Payload, result) || result.RequestID != id) {
      return broken("invalid action result from the plug-in");
    }
    if (options_.timing) {
      std::fprintf(stderr, "timing: %s answered after %.1f ms\n", id.c_str(), millisSince(sent));
    }
    if (result.Error.Code.empty() && result.Error.Summary.empty()) {
      std::printf("result: ok\n");
    } else {
      std::printf("result: %s: %s\n", printable(result.Error.Code).c_str(),
                  printable(result.Error.Summary).c_str());
      outcome_ = std::max(outcome_, kExitActionFailed);
    }
    std::fflush(stdout);
    return true;
  }

  // The next message of the plug-in; none when it ended its output or broke the protocol.
  std::optional<pluginhost::Message> next() {
    base::Result<std::string_view> line = reader_.ReadLine();
    if (!line.ok()) {
      if (line.error() == pluginhost::kEndOfInput) {
        ended();
      } else {
        broken("unreadable output from the plug-in");
      }
      return std::nullopt;
    }
    pluginhost::Message m;
    if (pluginhost::DecodeMessage(line.value(), m) || m.Protocol != pluginhost::kProtocol ||
        m.Version != pluginhost::kVersion || m.ID.empty()) {
      broken("invalid message from the plug-in");
      return std::nullopt;
    }
    return m;
  }

  bool ended() {
    std::fprintf(stderr, "lumascope-host: the plug-in ended before it answered\n");
    outcome_ = kExitTrouble;
    return false;
  }

  bool broken(const char* what) {
    std::fprintf(stderr, "lumascope-host: %s\n", what);
    outcome_ = kExitTrouble;
    brokenProtocol_ = true;
    return false;
  }

  pluginhost::MessageWriter writer_;
  pluginhost::LineReader reader_;
  const Options& options_;
  const Clock::time_point started_;
  host::ReadGate* const gate_;
  int outcome_ = kExitOk;
  bool brokenProtocol_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const Clock::time_point started = Clock::now();
  std::optional<Options> options = parseOptions(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return kExitTrouble;
  }
  if (options->help) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  std::vector<std::string> args = options->paths;
  if (args.empty()) args.push_back(samplesFolder().string());
  std::optional<std::vector<fs::path>> pictures = collectPictures(args);
  if (!pictures) return kExitTrouble;
  if (pictures->empty()) {
    std::fprintf(stderr, "lumascope-host: no pictures to show\n");
    return kExitTrouble;
  }

  // The X server outlives the plug-in, which is its client.
  std::optional<host::XServer> x;
  fs::path shotFolder;
  if (!options->screenshots.empty()) {
    std::error_code ec;
    shotFolder = fs::absolute(options->screenshots, ec);
    if (!ec) fs::create_directories(shotFolder, ec);
    if (ec) {
      std::fprintf(stderr, "lumascope-host: cannot make folder %s\n", shotFolder.c_str());
      return kExitTrouble;
    }
    // Under a window manager, as on a desktop: the screenshots show what a user sees.
    x.emplace(host::WindowManager::Openbox);
    if (!x->ok()) {
      std::fprintf(stderr, "lumascope-host: cannot start the X server Xvfb with openbox\n");
      return kExitTrouble;
    }
    // The plug-in inherits the environment: it finds the private server there.
    for (const std::string& entry : x->ClientEnv()) {
      const std::size_t eq = entry.find('=');
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

  // A plug-in that dies shows up as a failed write instead of killing the host.
  signal(SIGPIPE, SIG_IGN);
  base::Result<host::PluginProcess> plugin = host::PluginProcess::Start(options->plugin);
  if (!plugin.ok()) {
    std::fprintf(stderr, "lumascope-host: cannot start %s\n", options->plugin.c_str());
    return kExitTrouble;
  }

  host::ReadGate gate;
  std::vector<host::Screenshot> shots;
  std::thread user;
  if (x) {
    std::vector<std::string> names;
    for (const fs::path& p : *pictures)
      names.push_back(p.filename().string());
    // Terminate only signals the child: the main thread waits for it only after the join.
    user = std::thread([&x, &gate, &shots, &plugin, &shotFolder, names = std::move(names)] {
      shots = host::ShowEach(*x, gate, names, shotFolder, [&plugin] { plugin->Terminate(); });
    });
  }

  Session session(plugin->input(), plugin->output(), *options, started, x ? &gate : nullptr);
  bool fine = session.Handshake();
  for (std::int64_t i = 1; fine && i <= options->repeat; ++i) {
    fine = session.Open(static_cast<int>(i), *pictures);
  }
  gate.Finish();
  if (user.joinable()) user.join();
  bool allShown = shots.size() == pictures->size();
  for (const host::Screenshot& shot : shots) {
    std::printf("screenshot: %s%s\n", shot.file.c_str(), shot.shown ? "" : " (did not load)");
    allShown = allShown && shot.shown;
  }
  std::fflush(stdout);
  if (fine) session.Shutdown();
  if (session.brokenProtocol()) {
    // A plug-in that broke the protocol may be in any state; it is not trusted to end by
    // itself.
    plugin->Terminate();
    plugin->Wait();
    return kExitTrouble;
  }
  const int status = plugin->Wait();
  if (status != 0) {
    std::fprintf(stderr, "lumascope-host: the plug-in ended with status %d\n", status);
    return status;
  }
  if (session.outcome() != kExitOk) return session.outcome();
  return x && !allShown ? kExitNotShown : kExitOk;
}
