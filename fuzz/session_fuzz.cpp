// A whole host conversation of any shape into Serve: the input bytes are the plug-in's
// standard input, its output is captured. The open handler loads entries 0, 1 and 0 again
// through the loader on a load thread of its own, as the viewer does, and cancels the loads
// before it returns (with an even number of names it cancels after the first load, so later
// loads meet a cancelled context). Whatever the host sends, Serve must neither crash nor hang,
// every output line must be one whole protocol message, and no action may be answered more
// often than the host asked with its identifier.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "pluginhost/json.h"
#include "pluginhost/records.h"
#include "protocol/serve.h"
#include "viewer/load.h"
#include "viewer/reference.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int memfd(const char* name) {
  const int fd = ::memfd_create(name, 0);
  check(fd >= 0);
  return fd;
}

void reset(int fd, std::string_view content) {
  check(::ftruncate(fd, 0) == 0);
  if (!content.empty()) {
    check(::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()));
  }
  check(::lseek(fd, 0, SEEK_SET) == 0);
}

std::string contents(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    check(n >= 0);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// Calls f for every line as the line reader splits it (line feed and one carriage return
// before it removed; a last line without line feed counts).
template <class F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    f(line);
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int in = memfd("session_in");
  static const int out = memfd("session_out");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  reset(in, input);
  reset(out, {});

  int calls = 0;
  protocol::OpenHandler handler = [&](const pluginhost::ViewerReference& ref,
                                      pluginhost::ContentStreamer content) -> base::Error {
    ++calls;
    const std::vector<std::string>& names = ref.Names;
    const viewer::Loader loader = viewer::StreamingLoader(std::move(content));
    auto [ctx, cancel] = base::CancelContext::NewRoot();
    std::thread load([&, ctx = ctx, cancel = cancel] {
      loader(ctx, ref, 0, {});
      if (names.size() % 2 == 0) cancel();
      loader(ctx, ref, 1, {});
      loader(ctx, ref, 0, {});
    });
    load.join();
    cancel();
    return {};
  };
  protocol::Serve(in, out, viewer::ValidateReference, handler);

  std::map<std::string, int> asked;
  forEachLine(input, [&](std::string_view line) {
    pluginhost::Message m;
    if (!pluginhost::DecodeMessage(line, m) && m.Type == pluginhost::kTypeRequest) ++asked[m.ID];
  });

  const std::string written = contents(out);
  check(written.empty() || written.back() == '\n');
  std::map<std::string, int> answered;
  int answers = 0;
  forEachLine(written, [&](std::string_view line) {
    pluginhost::Message m;
    check(!pluginhost::DecodeMessage(line, m));
    check(m.Protocol == pluginhost::kProtocol && m.Version == pluginhost::kVersion);
    if (m.Type == pluginhost::kTypeResponse) {
      check(m.Method == pluginhost::kMethodExecute);
      check(++answered[m.ID] <= asked[m.ID]);
      ++answers;
    } else if (m.Type == pluginhost::kTypeRequest) {
      check(m.Method == pluginhost::kMethodContentRead);
      pluginhost::ContentReadRequest r;
      check(!pluginhost::DecodeContentReadRequest(m.Payload, r));
      check(m.ID.rfind(r.ParentRequestID + "-content-", 0) == 0 && asked[r.ParentRequestID] > 0);
      check(r.MaxBytes >= 1 && r.MaxBytes <= 65536 && r.EntryIndex.has_value());
    } else {
      check(m.Type == pluginhost::kTypeHandshake);
    }
  });
  // Writes to a memory file do not fail, so every action handed to the viewer is answered.
  check(answers >= calls);
  return 0;
}
