#include "protocol/broker.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/memory.h"
#include "base/spare.h"
#include "pluginhost/envelope.h"
#include "pluginhost/json.h"

namespace protocol {

namespace {

using base::Bytes;

// The block of content memory kept from an entry that went, for the next entry that needs as
// much room: a kept block has its pages already (base::Spare). It is at most the 64 MiB of one
// picture and stays for the life of the process, as the allocator's heap would keep it. Content
// is released by whichever thread drops the last reference (the load task under the broker's
// mutex, the session loop, the UI thread); the spare hands the block over without a lock, so
// none is nested in the broker's.
base::Spare<Bytes>& spareContent() {
  // Never destroyed: content may still go after static destruction began.
  static auto* const spare = new base::Spare<Bytes>();
  return *spare;
}

// Keeps the buffer of content that goes, emptied; the block it replaces is freed.
void recycle(Bytes& bytes) {
  Bytes block;
  block.swap(bytes);
  block.clear();
  spareContent().Keep(std::move(block));
}

// Gives back the pages of a large room behind its content. The room was taken for the most
// the entry might need, on huge pages: the last one the content reached stands partly behind
// it, and a small picture would otherwise hold a whole huge page. Only advice: where the kernel
// does not follow it nothing changes.
void releaseRoomBehind(Bytes& content) {
  if (content.capacity() < base::kSpareMinimum) return;
  constexpr std::uintptr_t kPage = 4096;
  const auto base = reinterpret_cast<std::uintptr_t>(content.data());
  const std::uintptr_t from = (base + content.size() + kPage - 1) & ~(kPage - 1);
  const std::uintptr_t to = (base + content.capacity()) & ~(kPage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// Shares an entry's complete content; once nobody holds it, its buffer is kept for reuse.
base::SharedBytes shareContent(Bytes& content) {
  return base::SharedBytes(new Bytes(std::move(content)), [](const Bytes* done) {
    // The content was made as a mutable vector; only the sharing made it const.
    recycle(*const_cast<Bytes*>(done));
    delete done;
  });
}

// Makes room for the next chunk, never beyond the ceiling: what the budgets still allow this
// entry to gather (at most the 64 MiB that one picture may have). A picture of one chunk gets
// no more room than that chunk; a larger one gets the whole ceiling at its second chunk, as
// address space only: pages are taken as the chunks arrive, and those behind the content are
// given back at its end. Its bytes are moved once, when only one chunk has arrived, and never
// again.
void makeRoom(Bytes& gathered, std::size_t chunk, std::size_t ceiling) {
  if (gathered.capacity() - gathered.size() >= chunk) return;
  const std::size_t want = std::min(gathered.empty() ? chunk : ceiling, ceiling);
  // Fresh memory faults in page by page as it is first written; a 40 MB picture on small
  // pages costs ten thousand faults. Huge pages are asked for before anything is written.
  Bytes grown;
  if (std::optional<Bytes> kept = spareContent().Take(want)) {
    grown.swap(*kept);
  } else {
    grown.reserve(want);
    base::AdviseHugePages(grown.data(), grown.capacity());
  }
  grown.insert(grown.end(), gathered.begin(), gathered.end());
  gathered.swap(grown);
}

// Decodes a content reply's bytes behind what `gathered` holds without ever moving them: a
// stream's reader may be reading them meanwhile (ContentStream), and the room made for the entry
// holds any reply within its chunk (makeRoom). A line that could decode to more than the room
// left (a host that sends more than it was asked for) is decoded apart, and its bytes join the
// others only when they are within the chunk, as the checks after want of every reply anyway.
pluginhost::ContentReply decodeReply(std::string_view line, Bytes& gathered, std::size_t chunk) {
  // The most bytes a line holds: base64 gives three for four characters, an array of numbers
  // at most one for two.
  const std::size_t most = line.size() / 4 * 3 + 3;
  if (most <= gathered.capacity() - gathered.size()) {
    return pluginhost::DecodeContentReply(line, gathered, pluginhost::Padding::Readable);
  }
  Bytes apart;
  pluginhost::ContentReply reply =
      pluginhost::DecodeContentReply(line, apart, pluginhost::Padding::Readable);
  if (reply.ByteCount <= chunk) gathered.insert(gathered.end(), apart.begin(), apart.end());
  return reply;
}

// The part of a budget kept back from reads ahead of the user: a tenth, rounded up.
std::int64_t reserveOf(std::int64_t budget) {
  return budget / 10 + (budget % 10 != 0 ? 1 : 0);
}

}  // namespace

contentBroker::contentBroker(pluginhost::LineReader& scanner, pluginhost::MessageWriter& encoder,
                             pluginhost::Message parent, pluginhost::ContentHandle handle,
                             std::int64_t keepBytes)
    : scanner_(scanner),
      encoder_(encoder),
      parent_(std::move(parent)),
      handle_(std::move(handle)),
      keepBytes_(keepBytes) {}

base::Result<base::SharedBytes> contentBroker::read(const base::CancelContext& ctx,
                                                    std::int64_t index) {
  std::lock_guard lock(mu_);
  if (base::Error err = ctx.Err()) return err;
  if (fatal_) return fatal_;
  // The action has been answered: the host's grant is spent and the stream is the session
  // loop's again.
  if (retired_) return kContentLimitReached;
  return readLocked(ctx, index);
}

void contentBroker::waitIdle() {
  std::lock_guard lock(mu_);
  retired_ = true;
  // No read will return kept content any more; the broker itself may live on in a loader.
  for (auto& [index, budget] : entries_) {
    recycle(budget.gathered);
    budget.complete.reset();
  }
  recent_.clear();
  keptBytes_ = 0;
}

base::Error contentBroker::fatalError() {
  std::lock_guard lock(mu_);
  return fatal_;
}

bool contentBroker::HostShutDown() {
  std::lock_guard lock(mu_);
  return shutDown_;
}

void contentBroker::touch(std::int64_t index, contentReadBudget& budget) {
  if (budget.recent) {
    recent_.splice(recent_.begin(), recent_, *budget.recent);
  } else {
    budget.recent = recent_.insert(recent_.begin(), index);
  }
}

void contentBroker::drop(contentReadBudget& budget) {
  budget.closed = true;
  keptBytes_ -= static_cast<std::int64_t>(budget.gathered.size());
  if (budget.complete) keptBytes_ -= static_cast<std::int64_t>(budget.complete->size());
  if (&budget == streamed_) {
    streamHeld_.swap(budget.gathered);
  } else {
    recycle(budget.gathered);
  }
  budget.complete.reset();
  if (budget.recent) {
    recent_.erase(*budget.recent);
    budget.recent.reset();
  }
}

void contentBroker::keep(std::int64_t index, contentReadBudget& budget, std::size_t appended) {
  touch(index, budget);
  keptBytes_ += static_cast<std::int64_t>(appended);
  // The entry being read is the most recent one, so it is never its own victim.
  while (keptBytes_ > keepBytes_ && recent_.back() != index)
    drop(entries_[recent_.back()]);
}

base::Result<base::SharedBytes> contentBroker::readLocked(const base::CancelContext& ctx,
                                                          std::int64_t index) {
  contentReadBudget& budget = entries_[index];
  if (budget.complete) {
    touch(index, budget);
    return budget.complete;
  }
  for (;;) {
    base::Result<base::SharedBytes> piece = exchangeLocked(ctx, index, budget);
    if (!piece.ok() || piece.value()) return piece;
  }
}

base::Result<base::SharedBytes> contentBroker::exchangeLocked(const base::CancelContext& ctx,
                                                              std::int64_t index,
                                                              contentReadBudget& budget) {
  Bytes& gathered = budget.gathered;
  // What was gathered stays with the entry: the host has handed those pieces out for good.
  if (base::Error err = ctx.Err()) return err;
  if (shutDown_) return kHostShuttingDown;
  if (budget.closed) return kContentLimitReached;
  if (budget.reads >= handle_.MaxReadRequests || sessionReads_ >= handle_.MaxSessionReadRequests) {
    return kContentLimitReached;
  }
  std::int64_t allowance =
      std::min({handle_.MaxTotalBytes - budget.bytes, handle_.MaxSessionTotalBytes - sessionBytes_,
                pluginhost::kMaxEntryBytes - static_cast<std::int64_t>(gathered.size())});
  if (ctx.Background()) {
    if (sessionReads_ >=
        handle_.MaxSessionReadRequests - reserveOf(handle_.MaxSessionReadRequests)) {
      return kContentLimitReached;
    }
    allowance = std::min(allowance, handle_.MaxSessionTotalBytes -
                                        reserveOf(handle_.MaxSessionTotalBytes) - sessionBytes_);
  }
  if (allowance < 1) return kContentLimitReached;

  // Counted before the request is written: a request that fails to go out still used up
  // its place in the budget and its number.
  ++budget.reads;
  ++sessionReads_;
  ++sequence_;
  const std::string id = parent_.ID + "-content-" + std::to_string(sequence_);
  const std::int64_t requested = std::min(allowance, handle_.MaxChunkBytes);

  pluginhost::ContentReadRequest request;
  request.ParentRequestID = parent_.ID;
  request.Token = handle_.Token;
  request.MaxBytes = requested;
  request.EntryIndex = index;
  const pluginhost::Message envelope =
      pluginhost::Envelope(id, pluginhost::kTypeRequest, parent_.Capability,
                           pluginhost::kMethodContentRead, pluginhost::Encode(request));
  if (base::Error err = encoder_.Write(envelope)) return fail(err);

  base::Result<std::string_view> line = scanner_.ReadLine();
  if (!line.ok()) return fail(line.error());

  // The reply's bytes are decoded straight behind what the entry gathered; a reply that
  // fails a check is cut off again.
  const std::size_t before = gathered.size();
  makeRoom(gathered, static_cast<std::size_t>(requested),
           before + static_cast<std::size_t>(allowance));
  const pluginhost::ContentReply reply =
      decodeReply(line.value(), gathered, static_cast<std::size_t>(requested));
  const pluginhost::Message& env = reply.Envelope;
  const pluginhost::ContentReadResult& result = reply.Result;
  auto reject = [&](base::Error err) {
    gathered.resize(before);
    return fail(err);
  };
  // A reply that stops the entry: its bytes were never counted as kept, so they go before
  // the entry's kept bytes are counted off.
  auto stop = [&] {
    gathered.resize(before);
    drop(budget);
  };
  // Not a broken reply: the host is quitting and no longer serves content. The line is the
  // session loop's, which learns of it through HostShutDown.
  if (reply.EnvelopeDecoded && env.Type == pluginhost::kTypeShutdown && SessionMessage(env)) {
    gathered.resize(before);
    shutDown_ = true;
    return kHostShuttingDown;
  }
  if (!reply.EnvelopeDecoded || env.Protocol != pluginhost::kProtocol ||
      env.Version != pluginhost::kVersion || env.ID != id || env.Capability != parent_.Capability ||
      env.Method != pluginhost::kMethodContentRead ||
      (env.Type != pluginhost::kTypeResponse && env.Type != pluginhost::kTypeError)) {
    return reject(kInvalidHostContentResponse);
  }
  if (env.Type == pluginhost::kTypeError) {
    stop();
    return kContentUnavailable;
  }
  if (!reply.PayloadPresent || !reply.ResultDecoded || result.Token != handle_.Token ||
      result.EntryIndex != index || (result.Eof && result.LimitReached)) {
    return reject(kInvalidHostContentResult);
  }
  const auto received = static_cast<std::int64_t>(reply.ByteCount);
  if (received > requested) return reject(kContentExceedsChunk);

  budget.bytes += received;
  sessionBytes_ += received;
  if (result.LimitReached) {
    stop();
    if (base::Error err = ctx.Err()) return err;
    return kContentLimitReached;
  }
  keep(index, budget, reply.ByteCount);
  if (result.Eof) {
    budget.closed = true;
    releaseRoomBehind(gathered);
    // Moving leaves the gathered vector empty, without its buffer.
    budget.complete = shareContent(gathered);
  }
  // Cancellation is not noticed while the reply is awaited. The piece that came is kept
  // all the same, so the next read of the entry goes on from here.
  if (base::Error err = ctx.Err()) return err;
  if (result.Eof) return budget.complete;
  if (received == 0) return fail(kEmptyNonFinalContent);
  return base::SharedBytes();
}

// An entry's read piece by piece: each More is one exchange of `read`'s loop, under the mutex
// that the stream holds from its opening to its end. The room for the whole entry is made at its
// second piece (makeRoom), so the bytes stay in place from then on.
class contentBroker::arriving : public pluginhost::ContentStream {
 public:
  arriving(contentBroker& broker, std::unique_lock<std::mutex> lock, base::CancelContext ctx,
           std::int64_t index, contentReadBudget& budget)
      : broker_(broker),
        lock_(std::move(lock)),
        ctx_(std::move(ctx)),
        index_(index),
        budget_(budget) {
    broker_.streamed_ = &budget_;
  }
  // Still under the mutex, which lock_ lets go of after this.
  ~arriving() override {
    broker_.streamed_ = nullptr;
    recycle(broker_.streamHeld_);
  }

  std::span<const std::uint8_t> Received() const override {
    if (budget_.complete) return *budget_.complete;
    return budget_.gathered;
  }

  bool More() override {
    if (budget_.complete || err_) return false;
    base::Result<base::SharedBytes> piece = broker_.exchangeLocked(ctx_, index_, budget_);
    if (!piece.ok()) {
      err_ = piece.error();
      return false;
    }
    return true;
  }

  base::SharedBytes Complete() const override { return budget_.complete; }
  base::Error Err() const override { return err_; }

 private:
  contentBroker& broker_;
  std::unique_lock<std::mutex> lock_;
  const base::CancelContext ctx_;
  const std::int64_t index_;
  contentReadBudget& budget_;
  base::Error err_;
};

base::Result<std::unique_ptr<pluginhost::ContentStream>> contentBroker::Stream(
    const base::CancelContext& ctx, std::int64_t index) {
  std::unique_lock lock(mu_);
  if (base::Error err = ctx.Err()) return err;
  if (fatal_) return fatal_;
  if (retired_) return kContentLimitReached;
  contentReadBudget& budget = entries_[index];
  if (budget.complete) touch(index, budget);
  return std::unique_ptr<pluginhost::ContentStream>(
      new arriving(*this, std::move(lock), ctx, index, budget));
}

}  // namespace protocol
