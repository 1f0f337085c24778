/*
 * Gives kVersion as the sole version of kProtocol, in a table built on first call.
 */
#include "pluginhost/records.h"

namespace pluginhost {

const std::map<std::string, std::vector<std::int64_t>>& SupportedVersions() {
  static const std::map<std::string, std::vector<std::int64_t>> table{{kProtocol, {kVersion}}};
  return table;
}

}  // namespace pluginhost
