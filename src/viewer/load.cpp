#include "viewer/load.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "viewer/reference.h"

namespace viewer {
namespace {

LoadResult failed(base::Error err) {
  return LoadResult{nullptr, err};
}

bool tooLarge(const base::SharedBytes& content) {
  return static_cast<std::int64_t>(content->size()) > pluginhost::kMaxEntryBytes;
}

// The checks every load starts with: the selection, and an index within it with a source to
// read it from.
base::Error checkIndex(const pluginhost::ViewerReference& ref, std::int64_t index, bool source) {
  if (base::Error err = ValidateReference(ref)) return err;
  if (index < 0 || index >= static_cast<std::int64_t>(ref.Names.size()) || !source) {
    return kInvalidPictureIndex;
  }
  return {};
}

// The content of a host's stream as the picture pipeline takes it. Its first pieces are
// received on the load task as the decode asks for them; once the stream's bytes stay in place
// (from its second piece on) the rest is received ahead of the decode, on a thread of its own,
// so that the host's transfer and the decode run side by side instead of taking turns. The same
// pieces are read either way, and in the same order: a decode always receives the rest of its
// content before its result counts. Memory for a piece that cannot be had breaks the content
// instead of throwing into the decoder's library; the whole content then cannot be had, as for
// any read that fails.
//
// Contract: the load task calls every member. While the receiving thread runs, only it touches
// the stream, and the load task reads what came through `published_`, guarded by `mu_`; the
// thread ends by itself once the content is complete or broke off (a cancelled load breaks it
// off), and is joined before the stream is touched on the load task again.
class streamedContent : public picture::ArrivingContent {
 public:
  explicit streamedContent(pluginhost::ContentStream& stream) : stream_(stream) {}
  ~streamedContent() override {
    stop_ = true;
    join();
  }

  std::span<const std::uint8_t> Received() const override {
    if (!receiver_.joinable()) return stream_.Received();
    std::lock_guard lock(mu_);
    return published_;
  }

  bool Done() const override {
    if (!receiver_.joinable()) return static_cast<bool>(stream_.Complete());
    std::lock_guard lock(mu_);
    return complete_;
  }

  bool More() override {
    if (!receiver_.joinable()) {
      const bool came = receive();
      if (came && ++piecesHere_ == kPiecesInPlace && !stream_.Complete()) startReceiving();
      return came;
    }
    std::unique_lock lock(mu_);
    const std::size_t seen = seen_;
    arrived_.wait(lock, [&] { return published_.size() > seen || ended_; });
    if (published_.size() == seen) return false;
    seen_ = published_.size();
    return true;
  }

  base::Result<base::SharedBytes> Rest() override {
    join();
    while (!stream_.Complete()) {
      if (!receive()) break;
    }
    base::SharedBytes content = stream_.Complete();
    if (broken_ || !content) return kCouldNotReadPicture;
    if (tooLarge(content)) return kInputTooLarge;
    return content;
  }

 private:
  // Pieces received on the load task before the bytes stay in place; the receiving thread starts
  // as the last of them comes, once.
  static constexpr int kPiecesInPlace = 2;

  bool receive() {
    if (broken_) return false;
    try {
      return stream_.More();
    } catch (const std::bad_alloc&) {
      broken_ = true;
      return false;
    }
  }

  // Without a thread to be had, the load task receives every piece itself.
  void startReceiving() {
    published_ = stream_.Received();
    seen_ = published_.size();
    try {
      receiver_ = std::thread([this] { receiveAll(); });
    } catch (const std::system_error&) {
    }
  }

  // The receiving thread.
  void receiveAll() {
    for (;;) {
      const bool came = !stop_ && receive();
      std::lock_guard lock(mu_);
      published_ = stream_.Received();
      complete_ = static_cast<bool>(stream_.Complete());
      ended_ = !came || complete_;
      arrived_.notify_all();
      if (ended_) return;
    }
  }

  void join() {
    if (receiver_.joinable()) receiver_.join();
  }

  pluginhost::ContentStream& stream_;
  int piecesHere_ = 0;
  std::atomic<bool> broken_ = false;
  std::atomic<bool> stop_ = false;
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::span<const std::uint8_t> published_;
  std::size_t seen_ = 0;
  bool complete_ = false;
  bool ended_ = false;
  std::thread receiver_;
};

}  // namespace

LoadResult Load(const base::CancelContext& ctx, std::int64_t index,
                const pluginhost::ContentReader& reader, const pluginhost::ViewerReference& ref) {
  if (base::Error err = checkIndex(ref, index, static_cast<bool>(reader))) return failed(err);
  base::Result<base::SharedBytes> content = reader(ctx, index);
  if (!content.ok() || !content.value()) return failed(kCouldNotReadPicture);
  if (tooLarge(content.value())) return failed(kInputTooLarge);
  return picture::Decode(ctx, content.value(), picture::Target::StoredForDisplay());
}

LoadResult LoadForView(const base::CancelContext& ctx, std::int64_t index,
                       const pluginhost::ContentStreamer& streamer,
                       const pluginhost::ViewerReference& ref, const LoadNeed& need) {
  if (base::Error err = checkIndex(ref, index, static_cast<bool>(streamer))) return failed(err);
  picture::Target target = picture::Target::ForView(need.View);
  target.Probed = need.Probed;
  target.Shown = need.Shown;
  target.Describe = true;
  if (need.Content) {
    if (tooLarge(need.Content)) return failed(kInputTooLarge);
    return picture::Decode(ctx, need.Content, target);
  }
  base::Result<std::unique_ptr<pluginhost::ContentStream>> stream = streamer(ctx, index);
  if (!stream.ok() || !stream.value()) return failed(kCouldNotReadPicture);
  try {
    streamedContent content(*stream.value());
    return picture::Decode(ctx, content, target);
  } catch (const std::bad_alloc&) {
    // The content's memory could not be had while it arrived.
    return failed(kCouldNotReadPicture);
  }
}

Loader StreamingLoader(pluginhost::ContentStreamer streamer) {
  return [streamer = std::move(streamer)](const base::CancelContext& ctx,
                                          const pluginhost::ViewerReference& ref,
                                          std::int64_t index, const LoadNeed& need) {
    return LoadForView(ctx, index, streamer, ref, need);
  };
}

}  // namespace viewer
