#include "protocol/serve.h"

#include <utility>

#include "pluginhost/json.h"
#include "pluginhost/stream.h"
#include "protocol/broker.h"

namespace protocol {

namespace {

inline constexpr base::Error kInvalidEndpoint{"invalid plugin protocol endpoint"};
inline constexpr base::Error kInvalidPluginMessage{"invalid plugin message"};
inline constexpr base::Error kUnsupportedMessageType{"unsupported message type"};
inline constexpr base::Error kUnexpectedHandshake{"unexpected handshake"};
inline constexpr base::Error kUnsupportedPluginRequest{"unsupported plugin request"};
inline constexpr base::Error kInvalidViewerRequest{"invalid viewer request"};

// The stream and the handler of one session. The reader and writer are used by this task
// only, except while the handler runs, when the action's broker has them.
class session {
 public:
  session(int input_fd, int output_fd, const SelectionCheck& check, const OpenHandler& handler)
      : scanner_(input_fd), encoder_(output_fd), check_(check), handler_(handler) {}

  base::Error run();

 private:
  base::Error serveOpen(pluginhost::Message envelope);
  // The action's error: the selection's, the handler's, or the content exchange's.
  base::Error openAction(const pluginhost::Message& envelope,
                         const pluginhost::ViewerReference& selection);

  pluginhost::LineReader scanner_;
  pluginhost::MessageWriter encoder_;
  const SelectionCheck& check_;
  const OpenHandler& handler_;
  bool handshakeDone_ = false;
  // The host's shutdown came while a content read waited for its reply; the broker took the
  // line, so the session ends once the action is answered.
  bool hostShutDown_ = false;
};

base::Error session::run() {
  for (;;) {
    base::Result<std::string_view> line = scanner_.ReadLine();
    if (!line.ok()) {
      if (line.error() == pluginhost::kEndOfInput) return {};
      return line.error();
    }
    pluginhost::Message m;
    if (pluginhost::DecodeMessage(line.value(), m) || !SessionMessage(m)) {
      return kInvalidPluginMessage;
    }
    if (m.Type == pluginhost::kTypeRequest) {
      if (base::Error err = serveOpen(std::move(m))) return err;
      if (hostShutDown_) return {};
    } else if (m.Type == pluginhost::kTypeHandshake) {
      if (handshakeDone_ || m.ID != pluginhost::kHandshakeID) return kUnexpectedHandshake;
      m.Payload.clear();
      if (base::Error err = encoder_.Write(m)) return err;
      handshakeDone_ = true;
    } else if (m.Type == pluginhost::kTypeShutdown) {
      return {};
    } else {
      return kUnsupportedMessageType;
    }
  }
}

base::Error session::serveOpen(pluginhost::Message envelope) {
  if (!handshakeDone_ || envelope.Capability != pluginhost::kCapability ||
      envelope.Method != pluginhost::kMethodExecute) {
    return kUnsupportedPluginRequest;
  }
  pluginhost::ActionRequest request;
  if (envelope.Payload.empty() || pluginhost::DecodeActionRequest(envelope.Payload, request) ||
      request.RequestID != envelope.ID || request.ActionID != pluginhost::kActionOpen ||
      !request.Viewer) {
    return kInvalidViewerRequest;
  }

  pluginhost::ActionResult result;
  result.RequestID = envelope.ID;
  if (base::Error err = openAction(envelope, *request.Viewer)) {
    result.Error.Code = pluginhost::kCodeViewerUnavailable;
    result.Error.Summary = err.text();
  }
  envelope.Type = pluginhost::kTypeResponse;
  envelope.Payload = pluginhost::Encode(result);
  return encoder_.Write(envelope);
}

base::Error session::openAction(const pluginhost::Message& envelope,
                                const pluginhost::ViewerReference& selection) {
  if (base::Error err = check_(selection)) return err;

  auto broker = std::make_shared<contentBroker>(scanner_, encoder_, envelope, *selection.Content);
  pluginhost::ContentStreamer content = [broker](const base::CancelContext& ctx,
                                                 std::int64_t index) {
    return broker->Stream(ctx, index);
  };
  base::Error err = handler_(selection, std::move(content));
  // A read still waiting for its reply owns the stream until the reply is in.
  broker->waitIdle();
  hostShutDown_ = broker->HostShutDown();
  if (err) return err;
  return broker->fatalError();
}

}  // namespace

base::Error Serve(int input_fd, int output_fd, const SelectionCheck& check,
                  const OpenHandler& handler) {
  if (input_fd < 0 || output_fd < 0 || !check || !handler) return kInvalidEndpoint;
  // Content replies come as lines larger than a pipe holds by default; the plug-in's own
  // lines are small, so its output is left as it is.
  pluginhost::WidenPipe(input_fd);
  session s(input_fd, output_fd, check, handler);
  return s.run();
}

}  // namespace protocol
