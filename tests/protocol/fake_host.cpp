#include "fake_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "pluginhost/json.h"

namespace fakehost {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

pluginhost::Message envelope(const std::string& id, const char* type) {
  pluginhost::Message m;
  m.Protocol = pluginhost::kProtocol;
  m.Version = pluginhost::kVersion;
  m.ID = id;
  m.Type = type;
  return m;
}

}  // namespace

Link::Link() {
  // A plug-in that stops reading must not leave the host stuck on a write, and one that
  // writes to a host that stopped reading must get an error rather than a signal.
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(toPlugin_, O_CLOEXEC) != 0 || ::pipe2(fromPlugin_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return;
  }
  // Room for a whole over-long line, which the plug-in refuses without reading it all.
  if (::fcntl(toPlugin_[1], F_SETPIPE_SZ, 1 << 20) < 0) ADD_FAILURE() << "F_SETPIPE_SZ failed";
}

Link::~Link() {
  for (int* fd : {&toPlugin_[0], &toPlugin_[1], &fromPlugin_[0], &fromPlugin_[1]})
    closeFd(*fd);
}

void Link::Send(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  SendRaw(bytes);
}

void Link::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(toPlugin_[1], bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "host write failed";
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Link::CloseInput() {
  closeFd(toPlugin_[1]);
}
void Link::StopReading() {
  closeFd(fromPlugin_[0]);
}
void Link::ClosePluginOutput() {
  closeFd(fromPlugin_[1]);
}

std::optional<std::string> Link::ReadLine() {
  for (;;) {
    std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    char buf[65536];
    ssize_t n = ::read(fromPlugin_[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (!pending_.empty()) ADD_FAILURE() << "plug-in output ends inside a line: " << pending_;
      return std::nullopt;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Link::OutputPending() {
  if (!pending_.empty()) return true;
  pollfd p{fromPlugin_[0], POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

Host::Host(std::vector<Bytes> entries)
    : entries_(std::move(entries)), offsets_(entries_.size(), 0) {}

Host::~Host() {
  if (serve_.joinable()) {
    CloseInput();
    serve_.join();
  }
}

void Host::SetEntries(std::vector<Bytes> entries) {
  entries_ = std::move(entries);
  offsets_.assign(entries_.size(), 0);
}

Read Host::ExpectRead() {
  Read r;
  std::optional<std::string> line = ReadLine();
  if (!line) {
    ADD_FAILURE() << "expected a content read, the plug-in's output ended";
    return r;
  }
  r.Line = *line;
  EXPECT_FALSE(pluginhost::DecodeMessage(r.Line, r.Envelope)) << r.Line;
  EXPECT_EQ(r.Envelope.Type, "request") << r.Line;
  EXPECT_EQ(r.Envelope.Method, "content.read") << r.Line;
  EXPECT_FALSE(pluginhost::DecodeContentReadRequest(r.Envelope.Payload, r.Request)) << r.Line;
  return r;
}

void Host::Reply(const Read& read, Fault fault) {
  pluginhost::Message m = envelope(read.Envelope.ID, "response");
  m.Capability = read.Envelope.Capability;
  m.Method = read.Envelope.Method;

  const std::int64_t index = read.Request.EntryIndex.value_or(-1);
  pluginhost::ContentReadResult result;
  result.Token = read.Request.Token;
  result.EntryIndex = index;
  if (index >= 0 && static_cast<std::size_t>(index) < entries_.size()) {
    const Bytes& entry = entries_[static_cast<std::size_t>(index)];
    std::size_t& offset = offsets_[static_cast<std::size_t>(index)];
    const std::size_t n =
        std::min(entry.size() - offset,
                 static_cast<std::size_t>(std::max<std::int64_t>(0, read.Request.MaxBytes)));
    result.Bytes.assign(entry.begin() + static_cast<std::ptrdiff_t>(offset),
                        entry.begin() + static_cast<std::ptrdiff_t>(offset + n));
    offset += n;
    result.Eof = offset == entry.size();
  }

  switch (fault) {
    case Fault::None:
      break;
    case Fault::WrongID:
      m.ID += "0";
      break;
    case Fault::WrongCapability:
      m.Capability = "action_handler.other";
      break;
    case Fault::WrongMethod:
      m.Method = "action.execute";
      break;
    case Fault::WrongType:
      m.Type = "request";
      break;
    case Fault::WrongToken:
      result.Token.back() = result.Token.back() == '0' ? '1' : '0';
      break;
    case Fault::MissingEntryIndex:
      result.EntryIndex.reset();
      break;
    case Fault::WrongEntryIndex:
      result.EntryIndex = index + 1;
      break;
    case Fault::EofAndLimit:
      result.Eof = true;
      result.LimitReached = true;
      break;
    case Fault::ChunkTooLong:
      result.Bytes.assign(static_cast<std::size_t>(read.Request.MaxBytes) + 1, 0x5a);
      result.Eof = false;
      break;
    case Fault::EmptyNonFinal:
      result.Bytes.clear();
      result.Eof = false;
      break;
    case Fault::HostError:
      m.Type = "error";
      Send(pluginhost::Encode(m));
      return;
    case Fault::LimitReached:
      result.Eof = false;
      result.LimitReached = true;
      break;
    case Fault::Shutdown:
      Send(ShutdownLine());
      return;
    case Fault::EndOfInput:
      CloseInput();
      return;
    case Fault::LineTooLong:
      Send(std::string(1048576, 'x'));
      return;
  }
  m.Payload = pluginhost::Encode(result);
  Send(pluginhost::Encode(m));
}

Read Host::AnswerRead(Fault fault) {
  Read r = ExpectRead();
  Reply(r, fault);
  return r;
}

void Host::StartServe(protocol::OpenHandler handler) {
  handler_ = std::move(handler);
  serve_ = std::thread([this] {
    result_ = protocol::Serve(PluginInput(), PluginOutput(), handler_);
    ClosePluginOutput();
  });
}

base::Error Host::ServeResult() {
  if (serve_.joinable()) serve_.join();
  return result_;
}

void Host::Handshake() {
  Send(HandshakeLine());
  EXPECT_EQ(ReadLine(),
            R"({"protocol":"quarn-plugin","version":1,"id":"handshake","type":"handshake"})");
}

pluginhost::ContentHandle Handle(std::int64_t entries) {
  pluginhost::ContentHandle h;
  h.Token = std::string(kToken);
  h.SchemaVersion = 1;
  h.MaxChunkBytes = 65536;
  h.MaxTotalBytes = 67108864;
  h.MaxReadRequests = 1024;
  h.EntryCount = entries;
  h.MaxSessionTotalBytes = 4294967296;
  h.MaxSessionReadRequests = 65536;
  return h;
}

std::string HandshakeLine() {
  return pluginhost::Encode(envelope("handshake", "handshake"));
}

std::string ShutdownLine() {
  return pluginhost::Encode(envelope("bye", "shutdown"));
}

std::string OpenLine(const std::string& id, const pluginhost::ViewerReference& selection) {
  pluginhost::ActionRequest request;
  request.Viewer = std::make_shared<pluginhost::ViewerReference>(selection);
  request.RequestID = id;
  request.CapabilityID = "capability.lumascope";
  request.ActionID = pluginhost::kActionOpen;
  request.WorkspaceID = "workspace-1";
  pluginhost::Message m = envelope(id, "request");
  m.Capability = pluginhost::kCapability;
  m.Method = pluginhost::kMethodExecute;
  m.Payload = pluginhost::Encode(request);
  return pluginhost::Encode(m);
}

std::string OpenLine(const std::string& id, const std::vector<std::string>& names,
                     const pluginhost::ContentHandle& handle) {
  pluginhost::ViewerReference selection;
  selection.Names = names;
  selection.Content = std::make_shared<pluginhost::ContentHandle>(handle);
  return OpenLine(id, selection);
}

std::string AnswerLine(const std::string& id, std::string_view summary) {
  const std::string code = summary.empty() ? "" : "viewer_unavailable";
  return R"({"protocol":"quarn-plugin","version":1,"id":")" + id +
         R"(","type":"response","capability":"action_handler.lumascope","method":"action.execute",)"
         R"("payload":{"request_id":")" +
         id + R"(","error":{"code":")" + code + R"(","summary":")" + std::string(summary) +
         R"("}}})";
}

}  // namespace fakehost
