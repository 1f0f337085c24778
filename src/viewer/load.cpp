#include "viewer/load.h"

#include <memory>
#include <new>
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

// The content of a host's stream as the picture pipeline takes it. Memory for a piece that
// cannot be had breaks the content instead of throwing into the decoder's library; the whole
// content then cannot be had, as for any read that fails.
class streamedContent : public picture::ArrivingContent {
 public:
  explicit streamedContent(pluginhost::ContentStream& stream) : stream_(stream) {}

  std::span<const std::uint8_t> Received() const override { return stream_.Received(); }
  bool Done() const override { return static_cast<bool>(stream_.Complete()); }

  bool More() override {
    if (broken_) return false;
    try {
      return stream_.More();
    } catch (const std::bad_alloc&) {
      broken_ = true;
      return false;
    }
  }

  base::Result<base::SharedBytes> Rest() override {
    while (!stream_.Complete()) {
      if (!More()) break;
    }
    base::SharedBytes content = stream_.Complete();
    if (broken_ || !content) return kCouldNotReadPicture;
    if (tooLarge(content)) return kInputTooLarge;
    return content;
  }

 private:
  pluginhost::ContentStream& stream_;
  bool broken_ = false;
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
