#pragma once

#include <string_view>

// The process's standard error, which carries one line of ours at most: the shell's failure
// line. Libraries that print their own failures there (libjxl as Debian builds it, with no
// switch to turn it off) are silenced around their calls, and the failure line still reaches
// the real standard error while they are.
namespace base {

// While any QuietStderr lives, on whichever threads, file descriptor 2 goes to /dev/null: from
// the first to be made to the last to go. Cheap to make while another lives.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
};

// Writes `text` to the real standard error in one write, so the line cannot be torn, whether or
// not it is silenced at the moment; nothing more can be done if the write fails.
void WriteStderr(std::string_view text);

}  // namespace base
