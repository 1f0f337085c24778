/*
 * Makes a uniquely named folder with mkdtemp and deletes it recursively on destruction, where a
 * failed removal is ignored, not thrown.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace host {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumascope-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace host
