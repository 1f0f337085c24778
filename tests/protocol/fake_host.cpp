/*
 * Plays the desktop host's half of the pipe conversation on behalf of a test. Lines leave through
 * Send and come back through ReadLine; on top of these, ExpectRead decodes a content read and
 * Reply answers it from entries_ or spoils the answer as the given Fault says. Serve can run on a
 * second thread that shares handler_ and result_ with the test thread, so result_ may be read only
 * after that thread is joined.
 */
#include "fake_host.h"

#include <fcntl.h>
#include <signal.h>

#include <utility>

#include <gtest/gtest.h>

#include "pluginhost/envelope.h"
#include "pluginhost/json.h"
#include "viewer/reference.h"

namespace fakehost {

Link::Link() {
  // A plug-in that stops reading must not leave the host stuck on a write, and one that
  // writes to a host that stopped reading must get an error rather than a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // Room for a whole over-long line, which the plug-in refuses without reading it all.
  if (::fcntl(pipes_.HostOutput(), F_SETPIPE_SZ, 1 << 20) < 0) {
    ADD_FAILURE() << "F_SETPIPE_SZ failed";
  }
}

void Link::Send(std::string_view line) {
  // The line feed joins the line in one buffer, so a single WriteAll call carries both.
  std::string bytes(line);
  bytes.push_back('\n');
  SendRaw(bytes);
}

void Link::SendRaw(std::string_view bytes) {
  if (!host::WriteAll(pipes_.HostOutput(), bytes)) ADD_FAILURE() << "host write failed";
}

std::optional<std::string> Link::ReadLine() {
  std::string_view line;
  if (lines_.Next(line)) return std::string(line);
  // A cut-off last line is reported as a failure, yet the caller still gets nothing, just as at a
  // proper end.
  if (!lines_.Partial().empty()) {
    ADD_FAILURE() << "plug-in output ends inside a line: " << lines_.Partial();
  }
  return std::nullopt;
}

Host::Host(std::vector<Bytes> entries) : entries_(std::move(entries)) {}

Host::~Host() {
  if (serve_.joinable()) {
    // Closing the input comes before the join: a Serve still waiting for a line would never
    // return. After ServeResult the thread is no longer joinable and both steps are skipped.
    CloseInput();
    serve_.join();
  }
}

void Host::SetEntries(std::vector<Bytes> entries) {
  entries_ = testsupport::EntryServer(std::move(entries));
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
  pluginhost::Message m = pluginhost::ReplyTo(read.Envelope, pluginhost::kTypeResponse);
  const std::int64_t index = read.Request.EntryIndex.value_or(-1);
  // The chunk is taken before the fault is looked at, so this call happens even for faults that
  // send no content.
  pluginhost::ContentReadResult result =
      entries_.Next(read.Request.Token, index, read.Request.MaxBytes);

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
      // Changes just the last character, so the length stays: a final '0' becomes '1', anything
      // else becomes '0'.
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
      // A request for 1000 bytes gets 1001 here.
      result.Bytes.assign(static_cast<std::size_t>(read.Request.MaxBytes) + 1, 0x5a);
      result.Eof = false;
      break;
    case Fault::EmptyNonFinal:
      result.Bytes.clear();
      result.Eof = false;
      break;
    case Fault::HostError:
      m.Type = pluginhost::kTypeError;
      Send(pluginhost::Encode(m));
      return;
    case Fault::LimitReached:
      result.Eof = false;
      result.LimitReached = true;
      break;
    case Fault::Shutdown:
      Send(testsupport::ShutdownLine());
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
  // The handler is stored before the thread starts, because the thread reads it without a lock.
  handler_ = std::move(handler);
  serve_ = std::thread([this] {
    result_ = protocol::Serve(PluginInput(), PluginOutput(), viewer::ValidateReference, handler_);
    // Without this, ReadLine would wait on after Serve has returned.
    ClosePluginOutput();
  });
}

base::Error Host::ServeResult() {
  if (serve_.joinable()) serve_.join();
  return result_;
}

void Host::Handshake() {
  Send(testsupport::HandshakeLine());
  EXPECT_EQ(ReadLine(),
            R"({"protocol":"quarn-plugin","version":1,"id":"handshake","type":"handshake"})");
}

}  // namespace fakehost
