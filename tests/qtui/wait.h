#pragma once

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pluginhost/records.h"

// What the window tests share: running the event loop until something shows, and a selection
// whose budgets pass validation.
namespace qtuitest {

// Runs the event loop until the condition holds; false after `ms` milliseconds.
inline bool WaitUntil(const std::function<bool()>& condition, int ms = 5000) {
  QDeadlineTimer deadline(ms);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// A selection of these names with a content handle that passes validation.
inline pluginhost::ViewerReference Selection(std::vector<std::string> names) {
  auto handle = std::make_shared<pluginhost::ContentHandle>();
  handle->Token = std::string(64, 'a');
  handle->SchemaVersion = 1;
  handle->EntryCount = static_cast<std::int64_t>(names.size());
  handle->MaxChunkBytes = 65536;
  handle->MaxTotalBytes = 1 << 20;
  handle->MaxReadRequests = 64;
  handle->MaxSessionTotalBytes = 1 << 20;
  handle->MaxSessionReadRequests = 64;
  pluginhost::ViewerReference ref;
  ref.Names = std::move(names);
  ref.Content = std::move(handle);
  return ref;
}

}  // namespace qtuitest
