#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "pluginhost/content.h"
#include "pluginhost/records.h"
#include "pluginhost/stream.h"

namespace protocol {

inline constexpr base::Error kInvalidHostContentResponse{"invalid host content response"};
inline constexpr base::Error kInvalidHostContentResult{"invalid host content result"};
inline constexpr base::Error kContentExceedsChunk{"host content exceeds requested chunk budget"};
inline constexpr base::Error kEmptyNonFinalContent{"empty non-final host content result"};
inline constexpr base::Error kContentLimitReached{"picture content limit reached"};
inline constexpr base::Error kContentUnavailable{"picture content is unavailable"};
inline constexpr base::Error kHostShuttingDown{"host is shutting down"};

// How many bytes of entries' content one action keeps in memory, finished and partly received
// ones together.
inline constexpr std::int64_t kKeptContentBytes = std::int64_t{512} << 20;

// Whether a decoded line is a message of the session at all: this protocol and version, with an
// identifier. The session loop refuses every other line, and the broker knows the host's
// shutdown by the same test when it comes in place of a reply.
inline bool SessionMessage(const pluginhost::Message& m) {
  return m.Protocol == pluginhost::kProtocol && m.Version == pluginhost::kVersion && !m.ID.empty();
}

// Fetches entries of one open action from the host with content.read requests, within the
// budgets the host granted for the action.
//
// The host hands out each entry's pieces once, in order, and never from the start again, so
// the broker keeps what it received: a read that is cancelled keeps the pieces it gathered
// (the next read of that entry asks for the piece after them), and a finished entry stays
// readable without any request. What is kept is bounded by `keepBytes` per action; past it the
// least recently used entries are dropped, and a dropped entry is closed for the action.
// Reads under a background context (reading ahead of the user) leave the last tenth of the
// action's byte and request budgets to the reads someone waits for; one that would need the
// reserve fails with "picture content limit reached" and leaves the entry as it was.
//
// A host that is quitting may write its shutdown while a request is outstanding (a read ahead
// of the user is often waiting). That line is the session's, not a broken reply: the broker
// takes note of it, the read fails with "host is shutting down" without breaking the action,
// and every later read that would need a request fails the same way without writing; entries
// already received are still returned. The session loop asks HostShutDown once the action is
// over, answers the action and ends as on any shutdown. Any other line in place of a reply
// stays fatal.
//
// Threads: read runs on the viewer's load task while the session loop waits inside the open
// handler; waitIdle, fatalError and HostShutDown are called by the session loop after the
// handler returned. mu_ guards every member below it and is held for the whole of a read, the
// wait for the host's reply included, so the stream has one user at a time. mu_ is never held
// together with another lock.
//
// Ownership: the line reader and the message writer belong to the session loop, which
// outlives its use of the broker; the broker only borrows them. It stops touching them once
// waitIdle has returned, even if a stale loader calls read afterwards, and lets go of the
// content it kept.
class contentBroker {
 public:
  contentBroker(pluginhost::LineReader& scanner, pluginhost::MessageWriter& encoder,
                pluginhost::Message parent, pluginhost::ContentHandle handle,
                std::int64_t keepBytes = kKeptContentBytes);
  contentBroker(const contentBroker&) = delete;
  contentBroker& operator=(const contentBroker&) = delete;

  // The entry's complete content, or an error; never partial content. A cancelled context
  // fails before the stream is touched. The content is shared with the broker, which keeps
  // it for later reads of the entry, and nobody changes it.
  base::Result<base::SharedBytes> read(const base::CancelContext& ctx, std::int64_t index);

  // The same read piece by piece, for a reader that starts on the content while the rest still
  // arrives: each More of the stream is one exchange of `read`, with the same requests in the
  // same order and the same checks, budgets and outcomes; a read that ends early keeps what was
  // gathered, as a cancelled `read` does. Fails as `read` does before any request. The stream
  // holds the broker's mutex from its opening to its end, as a read does, and must go before
  // the broker; it is opened and closed on one thread, and used by one thread at a time. Its
  // bytes stay in place until it closes, even when a reply drops the entry: its reader may be
  // reading them while another thread receives the next piece.
  base::Result<std::unique_ptr<pluginhost::ContentStream>> Stream(const base::CancelContext& ctx,
                                                                  std::int64_t index);

  // Returns once no read is running. From then on the action is over: a later read sends
  // nothing and fails.
  void waitIdle();

  // The error that broke the content exchange of this action, or none.
  base::Error fatalError();

  // Whether the host wrote its shutdown in place of a reply. The line has been taken off the
  // stream, so the session loop must end after answering the action, as if it had read it.
  bool HostShutDown();

 private:
  struct contentReadBudget {
    std::int64_t bytes = 0;
    std::int64_t reads = 0;
    // No further request may be sent for the entry.
    bool closed = false;
    // The entry's content as received so far, in order, while more is to come.
    base::Bytes gathered;
    // All of the entry's content, once the host said it was the end.
    base::SharedBytes complete;
    // The entry's place in recent_ while it keeps content.
    std::optional<std::list<std::int64_t>::iterator> recent;
  };

  class arriving;

  base::Result<base::SharedBytes> readLocked(const base::CancelContext& ctx, std::int64_t index);
  // One exchange of the entry's read: a request for its next piece and the checks of the reply.
  // The entry's content when the reply completed it, none while more is to come, or the error
  // that ended the read.
  base::Result<base::SharedBytes> exchangeLocked(const base::CancelContext& ctx, std::int64_t index,
                                                 contentReadBudget& budget);
  // Counts bytes just appended to the entry and makes room for them under keepBytes_ by dropping
  // the least recently used other entries.
  void keep(std::int64_t index, contentReadBudget& budget, std::size_t appended);
  void touch(std::int64_t index, contentReadBudget& budget);
  // Drops the entry's content and closes the entry for the rest of the action.
  void drop(contentReadBudget& budget);
  base::Error fail(base::Error err) {
    fatal_ = err;
    return err;
  }

  pluginhost::LineReader& scanner_;
  pluginhost::MessageWriter& encoder_;
  const pluginhost::Message parent_;
  const pluginhost::ContentHandle handle_;
  const std::int64_t keepBytes_;

  std::mutex mu_;
  std::uint64_t sequence_ = 0;
  base::Error fatal_;
  bool shutDown_ = false;
  bool retired_ = false;
  std::unordered_map<std::int64_t, contentReadBudget> entries_;
  std::int64_t sessionBytes_ = 0;
  std::int64_t sessionReads_ = 0;
  // Entries that keep content, the most recently read first; keptBytes_ is their sum.
  std::list<std::int64_t> recent_;
  std::int64_t keptBytes_ = 0;
  // The entry an open stream reads, and its bytes once a reply dropped it while the stream was
  // open: held until the stream closes.
  contentReadBudget* streamed_ = nullptr;
  base::Bytes streamHeld_;
};

}  // namespace protocol
