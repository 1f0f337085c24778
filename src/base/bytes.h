#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;
// An entry's complete content, shared by whoever still needs it and never changed: handing
// it on costs no copy, however large the picture.
using SharedBytes = std::shared_ptr<const Bytes>;

}  // namespace base
