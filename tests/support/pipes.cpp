/*
 * Makes two pipes and closes their four ends; an end closed early becomes -1, so the destructor
 * passes over it.
 */
#include "support/pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

namespace testsupport {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Pipes::Pipes() {
  // Close-on-exec keeps started programs from holding a write end open, which would hide the end
  // of input.
  if (::pipe2(toPlugin_, O_CLOEXEC) != 0 || ::pipe2(fromPlugin_, O_CLOEXEC) != 0) std::abort();
}

Pipes::~Pipes() {
  for (int* fd : {&toPlugin_[0], &toPlugin_[1], &fromPlugin_[0], &fromPlugin_[1]})
    closeFd(*fd);
}

void Pipes::CloseHostOutput() {
  closeFd(toPlugin_[1]);
}
void Pipes::CloseHostInput() {
  closeFd(fromPlugin_[0]);
}
void Pipes::ClosePluginOutput() {
  closeFd(fromPlugin_[1]);
}

}  // namespace testsupport
