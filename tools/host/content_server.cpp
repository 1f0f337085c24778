/*
 * Checks `content.read` requests and turns the accepted ones into file chunks. Answer settles
 * identifier, token, entry index and read budget, then hands over to serve, which opens the file,
 * works out how much may still go out, reads, updates the counters and encodes the reply. Refusals
 * and chunks both go through replyTo, so they share reply_. ReadAhead, called between two Answers,
 * leaves a chunk in ahead_ that serve takes only on an exact match.
 */
#include "content_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "pluginhost/envelope.h"
#include "pluginhost/json.h"

namespace host {

namespace {

// Reads up to `count` bytes at `offset`; fewer only at the end of the file. -1 on failure.
std::int64_t readAt(int fd, std::uint8_t* out, std::int64_t count, std::int64_t offset) {
  std::int64_t got = 0;
  while (got < count) {
    // pread may return less than asked, so the loop goes on from offset + got until count is met
    // or the file ends.
    ssize_t n = pread(fd, out + got, static_cast<size_t>(count - got), offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  return got;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

ContentServer::ContentServer(std::string actionID, std::vector<std::string> paths,
                             pluginhost::ContentHandle handle)
    : actionID_(std::move(actionID)), handle_(std::move(handle)) {
  entries_.resize(paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    entries_[i].path = std::move(paths[i]);
}

ContentServer::~ContentServer() {
  for (Entry& e : entries_) {
    if (e.fd >= 0) close(e.fd);
  }
}

// The plug-in numbers its reads "<action>-content-<n>" from 1 on; every identifier is new.
bool ContentServer::validID(const std::string& id) const {
  // With actionID_ "a7", "a7-content-12" passes, while "a7-content-", "a7-content-0" and
  // "a7-content-07" fail; gaps in the numbering are accepted.
  const std::string prefix = actionID_ + "-content-";
  if (id.size() <= prefix.size() || id.compare(0, prefix.size(), prefix) != 0) return false;
  std::string_view number = std::string_view(id).substr(prefix.size());
  return allDigits(number) && number[0] != '0' && !seenIDs_.contains(id);
}

pluginhost::Message& ContentServer::replyTo(const pluginhost::Message& request, const char* type) {
  // The payload's buffer is taken out before the assignment replaces reply_ and put back
  // afterwards, emptied, for the next encoding.
  std::string payload = std::move(reply_.Payload);
  payload.clear();
  reply_ = pluginhost::ReplyTo(request, type);
  reply_.Payload = std::move(payload);
  return reply_;
}

const pluginhost::Message& ContentServer::refuse(const pluginhost::Message& request,
                                                 std::int64_t entry) {
  last_ = Served{.refused = true, .entry = entry};
  return replyTo(request, pluginhost::kTypeError);
}

const pluginhost::Message& ContentServer::Answer(const pluginhost::Message& request) {
  // The identifier is remembered before any other check, so that a repeated one is refused
  // even when its first use was refused too.
  const bool freshID = validID(request.ID);
  // Must follow validID, which looks in this set: inserted earlier, a new identifier would look
  // like a repeat.
  seenIDs_.insert(request.ID);
  if (!freshID || request.Method != pluginhost::kMethodContentRead ||
      request.Capability != pluginhost::kCapability) {
    return refuse(request);
  }
  pluginhost::ContentReadRequest read;
  if (pluginhost::DecodeContentReadRequest(request.Payload, read)) return refuse(request);
  if (read.ParentRequestID != actionID_ || read.Token != handle_.Token || !read.EntryIndex ||
      *read.EntryIndex < 0 || *read.EntryIndex >= static_cast<std::int64_t>(entries_.size()) ||
      read.MaxBytes < 1 || read.MaxBytes > handle_.MaxChunkBytes) {
    return refuse(request);
  }
  Entry& entry = entries_[static_cast<size_t>(*read.EntryIndex)];
  // The plug-in spends the grant itself and never asks beyond it; one that does is refused.
  if (entry.closed || entry.reads >= handle_.MaxReadRequests ||
      sessionReads_ >= handle_.MaxSessionReadRequests) {
    return refuse(request, *read.EntryIndex);
  }
  return serve(request, entry, *read.EntryIndex, read.MaxBytes);
}

void ContentServer::ReadAhead() {
  // An earlier chunk is dropped first, so the early returns below leave none on offer.
  ahead_.entry = -1;
  if (last_.refused || last_.entry < 0) return;
  const Entry& entry = entries_[static_cast<size_t>(last_.entry)];
  const auto length = static_cast<std::int64_t>(result_.Bytes.size());
  if (entry.closed || entry.fd < 0 || length < 1) return;
  ahead_.bytes.resize(static_cast<size_t>(length));
  const std::int64_t got = readAt(entry.fd, ahead_.bytes.data(), length, entry.offset);
  if (got < 0) return;
  ahead_.bytes.resize(static_cast<size_t>(got));
  ahead_.entry = last_.entry;
  ahead_.offset = entry.offset;
  // The length asked for is kept, not the count that came: if 4096 were asked and 1000 came, serve
  // still matches a want of 4096 and then treats the short count as a shrunken file.
  ahead_.length = length;
}

const pluginhost::Message& ContentServer::serve(const pluginhost::Message& request, Entry& entry,
                                                std::int64_t index, std::int64_t maxBytes) {
  if (entry.fd < 0) {
    entry.fd = open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (entry.fd < 0 || fstat(entry.fd, &st) != 0) {
      entry.closed = true;
      return refuse(request, index);
    }
    entry.size = st.st_size;
  }
  // Counted before the read, so a failed read still spends a request; a failed open spends none.
  ++entry.reads;
  ++sessionReads_;

  // The tightest bound wins: with maxBytes 4096, ample grants and a 10000-byte file read up to
  // 8192, want is 1808. It is 0 when other entries have used up the session's bytes; an unfinished
  // entry then gets an empty chunk with LimitReached set.
  const std::int64_t want =
      std::min({maxBytes, handle_.MaxTotalBytes - entry.bytes,
                handle_.MaxSessionTotalBytes - sessionBytes_, entry.size - entry.offset});
  pluginhost::ContentReadResult& result = result_;
  result.Token = handle_.Token;
  result.EntryIndex = index;
  std::int64_t got = 0;
  if (ahead_.entry == index && ahead_.offset == entry.offset && ahead_.length == want) {
    result.Bytes.swap(ahead_.bytes);
    got = static_cast<std::int64_t>(result.Bytes.size());
  } else {
    // Chunks of one size follow each other, so this resize rarely has anything to fill.
    result.Bytes.resize(static_cast<size_t>(std::max<std::int64_t>(want, 0)));
    got = readAt(entry.fd, result.Bytes.data(), static_cast<std::int64_t>(result.Bytes.size()),
                 entry.offset);
  }
  ahead_.entry = -1;
  if (got < 0) {
    entry.closed = true;
    return refuse(request, index);
  }
  result.Bytes.resize(static_cast<size_t>(got));
  // A file that shrank since it was opened ends where its bytes end.
  if (got < want) entry.size = entry.offset + got;
  entry.offset += got;
  entry.bytes += got;
  sessionBytes_ += got;

  // Decided after the size was corrected, and ahead of the limits: a last chunk that also uses up
  // the grant reports only Eof. An empty file ends with its first read.
  result.Eof = entry.offset >= entry.size;
  result.LimitReached =
      !result.Eof &&
      (entry.bytes >= handle_.MaxTotalBytes || sessionBytes_ >= handle_.MaxSessionTotalBytes ||
       entry.reads >= handle_.MaxReadRequests || sessionReads_ >= handle_.MaxSessionReadRequests);
  entry.closed = result.Eof || result.LimitReached;
  if (entry.closed) {
    close(entry.fd);
    // Reset so that the destructor does not close the same descriptor number again.
    entry.fd = -1;
  }
  last_ = Served{.refused = false,
                 .entry = index,
                 .finished = result.Eof,
                 .entryBytes = entry.bytes,
                 .entryReads = entry.reads};

  pluginhost::Message& reply = replyTo(request, pluginhost::kTypeResponse);
  pluginhost::EncodeInto(reply.Payload, result);
  return reply;
}

}  // namespace host
