#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pluginhost/records.h"
#include "viewer/picture.h"

namespace protocol {

// Called on the protocol task for each accepted open action; returns only when the viewing
// session it started has ended (or failed to start). By then every load it started through
// the loader has been cancelled.
using OpenHandler = std::function<base::Error(
    const std::string& url, const std::string& token, const std::vector<std::string>& names,
    std::shared_ptr<const pluginhost::ContentHandle> content, viewer::Loader loader)>;

// One protocol session over the given input and output descriptors (negative: absent).
// None on shutdown or a clean end of input, else the error that ended the session.
base::Error Serve(int input_fd, int output_fd, const OpenHandler& handler);

}  // namespace protocol
