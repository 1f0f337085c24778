#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "pluginhost/records.h"
#include "pluginhost/stream.h"

namespace protocol {

inline constexpr base::Error kInvalidHostContentResponse{"invalid host content response"};
inline constexpr base::Error kInvalidHostContentResult{"invalid host content result"};
inline constexpr base::Error kContentExceedsChunk{"host content exceeds requested chunk budget"};
inline constexpr base::Error kEmptyNonFinalContent{"empty non-final host content result"};
inline constexpr base::Error kContentLimitReached{"picture content limit reached"};
inline constexpr base::Error kContentUnavailable{"picture content is unavailable"};

// No single read gathers more than this, whatever the host grants.
inline constexpr std::int64_t kMaxReadBytes = 67108864;

// Fetches entries of one open action from the host with content.read requests, within the
// budgets the host granted for the action.
//
// Threads: read runs on the viewer's load task while the session loop waits inside the open
// handler; waitIdle and fatalError are called by the session loop after the handler returned.
// mu_ guards every member below it and is held for the whole of a read, the wait for the
// host's reply included, so the stream has one user at a time. mu_ is never held together
// with another lock.
//
// Ownership: the line reader and the message writer belong to the session loop, which
// outlives its use of the broker; the broker only borrows them. It stops touching them once
// waitIdle has returned, even if a stale loader calls read afterwards.
class contentBroker {
 public:
  contentBroker(pluginhost::LineReader& scanner, pluginhost::MessageWriter& encoder,
                pluginhost::Message parent, pluginhost::ContentHandle handle);
  contentBroker(const contentBroker&) = delete;
  contentBroker& operator=(const contentBroker&) = delete;

  // The entry's complete content, or an error; never partial content. A cancelled context
  // fails before the stream is touched.
  base::Result<std::vector<std::uint8_t>> read(const base::CancelContext& ctx, std::int64_t index);

  // Returns once no read is running. From then on the action is over: a later read sends
  // nothing and fails.
  void waitIdle();

  // The error that broke the content exchange of this action, or none.
  base::Error fatalError();

 private:
  struct contentReadBudget {
    std::int64_t bytes = 0;
    std::int64_t reads = 0;
    bool closed = false;
  };

  base::Result<std::vector<std::uint8_t>> readLocked(const base::CancelContext& ctx,
                                                     std::int64_t index);
  base::Error fail(base::Error err) {
    fatal_ = err;
    return err;
  }

  pluginhost::LineReader& scanner_;
  pluginhost::MessageWriter& encoder_;
  const pluginhost::Message parent_;
  const pluginhost::ContentHandle handle_;

  std::mutex mu_;
  std::uint64_t sequence_ = 0;
  base::Error fatal_;
  bool retired_ = false;
  std::unordered_map<std::int64_t, contentReadBudget> entries_;
  std::int64_t sessionBytes_ = 0;
  std::int64_t sessionReads_ = 0;
};

}  // namespace protocol
