#include "protocol/broker.h"

#include <algorithm>
#include <string>
#include <utility>

#include "pluginhost/json.h"

namespace protocol {

namespace {

using pluginhost::Bytes;

// Room taken at once for an entry that needs more than one chunk; most pictures fit in it.
inline constexpr std::size_t kReserveBytes = std::size_t{16} << 20;

// Makes room for the next chunk, never beyond the ceiling: what the budgets still allow this
// read to gather. A picture of one chunk gets no more room than that chunk; a larger one gets
// kReserveBytes, and one that outgrows that gets the whole ceiling, so its bytes are moved at
// most twice while they arrive.
void makeRoom(Bytes& gathered, std::size_t chunk, std::size_t ceiling) {
  if (gathered.capacity() - gathered.size() >= chunk) return;
  std::size_t want = ceiling;
  if (gathered.empty()) {
    want = chunk;
  } else if (gathered.capacity() < kReserveBytes) {
    want = std::max(kReserveBytes, gathered.size() + chunk);
  }
  gathered.reserve(std::min(want, ceiling));
}

}  // namespace

contentBroker::contentBroker(pluginhost::LineReader& scanner, pluginhost::MessageWriter& encoder,
                             pluginhost::Message parent, pluginhost::ContentHandle handle)
    : scanner_(scanner),
      encoder_(encoder),
      parent_(std::move(parent)),
      handle_(std::move(handle)) {}

base::Result<Bytes> contentBroker::read(const base::CancelContext& ctx, std::int64_t index) {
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
}

base::Error contentBroker::fatalError() {
  std::lock_guard lock(mu_);
  return fatal_;
}

base::Result<Bytes> contentBroker::readLocked(const base::CancelContext& ctx, std::int64_t index) {
  contentReadBudget& budget = entries_[index];
  Bytes gathered;
  for (;;) {
    if (base::Error err = ctx.Err()) return err;
    if (budget.closed) return kContentLimitReached;
    if (budget.reads >= handle_.MaxReadRequests ||
        sessionReads_ >= handle_.MaxSessionReadRequests) {
      return kContentLimitReached;
    }
    const std::int64_t allowance = std::min(
        {handle_.MaxTotalBytes - budget.bytes, handle_.MaxSessionTotalBytes - sessionBytes_,
         kMaxReadBytes - static_cast<std::int64_t>(gathered.size())});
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
    pluginhost::Message envelope;
    envelope.Protocol = pluginhost::kProtocol;
    envelope.Version = pluginhost::kVersion;
    envelope.ID = id;
    envelope.Type = pluginhost::kTypeRequest;
    envelope.Capability = parent_.Capability;
    envelope.Method = pluginhost::kMethodContentRead;
    envelope.Payload = pluginhost::Encode(request);
    if (base::Error err = encoder_.Write(envelope)) return fail(err);

    base::Result<std::string_view> line = scanner_.ReadLine();
    if (!line.ok()) return fail(line.error());

    pluginhost::Message reply;
    if (pluginhost::DecodeMessage(line.value(), reply) || reply.Protocol != pluginhost::kProtocol ||
        reply.Version != pluginhost::kVersion || reply.ID != id ||
        reply.Capability != parent_.Capability || reply.Method != pluginhost::kMethodContentRead ||
        (reply.Type != pluginhost::kTypeResponse && reply.Type != pluginhost::kTypeError)) {
      return fail(kInvalidHostContentResponse);
    }
    if (reply.Type == pluginhost::kTypeError) {
      budget.closed = true;
      return kContentUnavailable;
    }

    pluginhost::ContentReadResult result;
    if (reply.Payload.empty() || pluginhost::DecodeContentReadResult(reply.Payload, result) ||
        result.Token != handle_.Token || result.EntryIndex != index ||
        (result.Eof && result.LimitReached)) {
      return fail(kInvalidHostContentResult);
    }
    const auto received = static_cast<std::int64_t>(result.Bytes.size());
    if (received > requested) return fail(kContentExceedsChunk);

    // Cancellation is not noticed while the reply is awaited; once it has arrived, the
    // host counts the whole chunk as delivered, so the budgets do too.
    if (base::Error err = ctx.Err()) {
      budget.bytes += requested;
      sessionBytes_ += requested;
      budget.closed = true;
      return err;
    }

    budget.bytes += received;
    sessionBytes_ += received;
    if (result.LimitReached) {
      budget.closed = true;
      return kContentLimitReached;
    }
    makeRoom(gathered, result.Bytes.size(), gathered.size() + static_cast<std::size_t>(allowance));
    gathered.insert(gathered.end(), result.Bytes.begin(), result.Bytes.end());
    if (result.Eof) {
      budget.closed = true;
      return gathered;
    }
    if (received == 0) return fail(kEmptyNonFinalContent);
  }
}

}  // namespace protocol
