#pragma once

#include <string>

namespace host {

// A fresh folder under the system's temporary folder, removed with its contents when
// destroyed. Aborts when none can be made: nothing that wants one could go on without it.
// Owned by one thread at a time.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace host
