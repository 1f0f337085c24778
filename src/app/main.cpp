// The program's entry: the Qt application on the main thread, the host protocol session on a
// thread of its own, and the bridge between them.
//
// The protocol task never calls Qt. It hands each open action to the UI thread through the
// open-request queue and waits for the reply and then for the session's end; when Serve ends
// it puts the result into the protocol-end queue. Each time it puts, it wakes the UI thread
// with a byte down a pipe that a socket notifier watches. The UI thread never waits on either
// queue: woken, and at a 20 ms poll step besides, it looks at both and takes what is there.
//
// The protocol task starts first, so the handshake is answered while Qt starts, and an open
// action that comes meanwhile is taken at the event loop's first turn: its picture loads while
// the window readies itself.

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include <QSocketNotifier>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/stderr.h"
#include "base/wake.h"
#include "pluginhost/records.h"
#include "protocol/serve.h"
#include "qtui/window.h"
#include "viewer/load.h"
#include "viewer/reference.h"

namespace {

inline constexpr base::Error kSessionDidNotStart{"viewer session did not start"};
constexpr int kPollMs = 20;

// The UI thread's reply to one open request.
struct openResult {
  base::SignalView done;
  base::Error err;
};

// One open action on its way from the protocol task to the UI thread.
struct request {
  pluginhost::ViewerReference reference;
  viewer::Loader loader;
  std::shared_ptr<base::Queue<openResult>> result;
};

// The host reads only our protocol lines, and the one failure line is ours to write.
void dropQtMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

void reportFailure(base::Error err) {
  std::string line = "lumascope: ";
  line += err.text();
  line += '\n';
  base::WriteStderr(line);
}

// Runs on the protocol task for each accepted open action; returns when the viewing session
// has ended, or with the reason it did not start.
base::Error openOnUiThread(base::Queue<request>& requests, const base::WakePipe& wake,
                           const pluginhost::ViewerReference& selection,
                           pluginhost::ContentStreamer content) {
  auto reply = std::make_shared<base::Queue<openResult>>();
  request req;
  req.reference = selection;
  req.loader = viewer::StreamingLoader(std::move(content));
  req.result = reply;
  // Never full: only this handler puts, and it waits for each reply before it returns.
  requests.Put(std::move(req));
  wake.Wake();
  openResult result = reply->Take();
  if (result.err) return result.err;
  if (!result.done) return kSessionDidNotStart;
  result.done.Wait();
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // A host that vanished must show as the writer's error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  qInstallMessageHandler(dropQtMessage);

  // All three outlive the protocol task: it is joined before they go, or the process leaves
  // without tearing anything down.
  base::Queue<request> requests;
  base::Queue<base::Error> ended;
  // Wakes the UI thread from the protocol task; without a pipe the poll step still serves.
  const std::shared_ptr<base::WakePipe> waker = base::WakePipe::New();
  const base::WakePipe& wake = *waker;

  std::thread protocolTask([&requests, &ended, &wake] {
    const protocol::OpenHandler handler = [&requests, &wake](
                                              const pluginhost::ViewerReference& selection,
                                              pluginhost::ContentStreamer content) {
      return openOnUiThread(requests, wake, selection, std::move(content));
    };
    ended.Put(protocol::Serve(STDIN_FILENO, STDOUT_FILENO, viewer::ValidateReference, handler));
    wake.Wake();
  });

  // Declared in this order so that the window goes before the application object, on every
  // way out of the entry.
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  std::unique_ptr<qtui::Window> window = qtui::Window::New();

  bool serveEnded = false;
  const auto serve = [&] {
    wake.Drain();
    if (serveEnded) return;
    if (std::optional<base::Error> end = ended.TryTake()) {
      serveEnded = true;
      if (*end) reportFailure(*end);
      QCoreApplication::quit();
      return;
    }
    if (std::optional<request> req = requests.TryTake()) {
      base::Error err = window->Open(req->reference, std::move(req->loader));
      // Never waits: the reply queue is empty and receives exactly this one item.
      req->result->TryPut(openResult{window->SessionDone(), err});
    }
  };
  auto* poll = new QTimer(window->Main());
  poll->setInterval(kPollMs);
  QObject::connect(poll, &QTimer::timeout, poll, serve);
  poll->start();
  if (wake.ReadEnd() >= 0) {
    auto* woken = new QSocketNotifier(wake.ReadEnd(), QSocketNotifier::Read, window->Main());
    QObject::connect(woken, &QSocketNotifier::activated, woken, serve);
  }
  // At the event loop's first turn an open action that came while Qt started is taken, so its
  // picture starts loading; then the window readies itself for its first show, so that the
  // show does not pay for it: a window with nothing remembered waits hidden for its picture's
  // size meanwhile.
  QTimer::singleShot(0, window->Main(), [&window, &serve] {
    serve();
    window->Prepare();
  });

  QApplication::exec();

  window->Delete();
  window.reset();
  if (!serveEnded) {
    // The event loop ended without the protocol session's end (Qt itself quit): the protocol
    // task may be blocked reading standard input for good, so it cannot be joined. Leave at
    // once, with nothing of ours torn down under it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  protocolTask.join();
  return 0;
}
