#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "host/lines.h"
#include "pluginhost/records.h"
#include "protocol/serve.h"
#include "support/host.h"
#include "support/pipes.h"

// A scripted desktop host for tests: it talks to the plug-in side through a real pair of pipes,
// one line at a time, and answers content reads from entries held in memory, rightly or with
// the fault a test asks for. The test thread plays the host; the plug-in side (Serve, or a
// broker under test) runs on threads of its own.
namespace fakehost {

using base::Bytes;

// How the host answers one content read.
enum class Fault {
  None,               // the next chunk of the entry, within the request's budget
  WrongID,            // reply identifier not the request's
  WrongCapability,    // another capability
  WrongMethod,        // "action.execute" instead of "content.read"
  WrongType,          // type "request"
  WrongToken,         // a token other than the handle's
  MissingEntryIndex,  // no "entry_index"
  WrongEntryIndex,    // the index after the requested one
  EofAndLimit,        // "eof" and "limit_reached" both set
  ChunkTooLong,       // one byte more than "max_bytes"
  EmptyNonFinal,      // no bytes, neither flag
  HostError,          // type "error", no payload
  LimitReached,       // the next chunk with "limit_reached"
  Shutdown,           // a shutdown line in place of the reply
  EndOfInput,         // the host closes the plug-in's input instead of replying
  LineTooLong,        // a line of 1048576 bytes before its line feed
};

// The host's ends of the two pipes. The plug-in reads PluginInput and writes PluginOutput.
class Link {
 public:
  Link();

  int PluginInput() const { return pipes_.PluginInput(); }
  int PluginOutput() const { return pipes_.PluginOutput(); }

  // Writes the line and a line feed; blocks until the pipe took it all.
  void Send(std::string_view line);
  // Writes the bytes as they are.
  void SendRaw(std::string_view bytes);
  // The plug-in sees the end of its input once it has read what was sent.
  void CloseInput() { pipes_.CloseHostOutput(); }
  // The plug-in's writes fail from now on.
  void StopReading() { pipes_.CloseHostInput(); }
  // Called by the plug-in side when it has finished, so ReadLine sees the end of output.
  void ClosePluginOutput() { pipes_.ClosePluginOutput(); }

  // The plug-in's next line without its line feed; nothing once the plug-in's output ended.
  std::optional<std::string> ReadLine();
  // True when the plug-in wrote something that has not been read yet.
  bool OutputPending() { return lines_.Pending(); }

 private:
  testsupport::Pipes pipes_;
  host::Lines lines_{pipes_.HostInput()};
};

// A content read as the host received it.
struct Read {
  std::string Line;
  pluginhost::Message Envelope;
  pluginhost::ContentReadRequest Request;
};

// A Link that also serves entries' content and can run Serve on its own thread.
class Host : public Link {
 public:
  explicit Host(std::vector<Bytes> entries = {});
  ~Host();

  // Serves these entries from their start from now on.
  void SetEntries(std::vector<Bytes> entries);

  // Reads the next line and decodes it as a content read (a test failure otherwise).
  Read ExpectRead();
  // Answers the read; a faulty answer as the fault says.
  void Reply(const Read& read, Fault fault = Fault::None);
  // ExpectRead then Reply.
  Read AnswerRead(Fault fault = Fault::None);

  // Runs Serve over the pipes on a thread of its own.
  void StartServe(protocol::OpenHandler handler);
  // Waits for Serve to return and gives its result.
  base::Error ServeResult();

  // Sends the handshake and checks its echo.
  void Handshake();

 private:
  testsupport::EntryServer entries_;
  protocol::OpenHandler handler_;
  std::thread serve_;
  base::Error result_;
};

}  // namespace fakehost
