#pragma once

#include <string>
#include <utility>

#include "pluginhost/records.h"

// Messages as either side writes them. Every line carries this protocol's name and version;
// building envelopes here keeps those two facts out of the places that only say what a
// message is for.
namespace pluginhost {

// A message of this protocol and version. Capability, method and payload are left out of the
// line when empty.
inline Message Envelope(std::string id, std::string type, std::string capability = {},
                        std::string method = {}, std::string payload = {}) {
  return Message{.Protocol = kProtocol,
                 .Version = kVersion,
                 .ID = std::move(id),
                 .Type = std::move(type),
                 .Capability = std::move(capability),
                 .Method = std::move(method),
                 .Payload = std::move(payload)};
}

// The reply of the given type to a request: the request's identifier, capability and method.
inline Message ReplyTo(const Message& request, std::string type, std::string payload = {}) {
  return Envelope(request.ID, std::move(type), request.Capability, request.Method,
                  std::move(payload));
}

}  // namespace pluginhost
