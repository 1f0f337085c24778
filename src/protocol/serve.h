#pragma once

#include <functional>

#include "base/error.h"
#include "pluginhost/content.h"
#include "pluginhost/records.h"

namespace protocol {

// Checks the selection of an open action before anything of the action is done; its error is
// the action's. Called on the protocol task.
using SelectionCheck = std::function<base::Error(const pluginhost::ViewerReference&)>;

// Called on the protocol task for each accepted open action, with the selection as it passed the
// check and the action's content, which streams each entry from the host. Returns only when the
// viewing session it started has ended (or failed to start); by then every read it started has
// been cancelled. The streamer shares the action's broker, which lives as long as it.
using OpenHandler = std::function<base::Error(const pluginhost::ViewerReference& selection,
                                              pluginhost::ContentStreamer content)>;

// One protocol session over the given input and output descriptors (negative: absent).
// None on shutdown or a clean end of input, else the error that ended the session.
base::Error Serve(int input_fd, int output_fd, const SelectionCheck& check,
                  const OpenHandler& handler);

}  // namespace protocol
