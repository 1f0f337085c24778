#include "qtui/clipboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QThreadPool>
#include <QTransform>

#include <cstring>
#include <string>
#include <utility>

#include "base/cancel.h"
#include "picture/decode.h"
#include "picture/encode.h"

namespace qtui {
namespace {

constexpr char kPngType[] = "image/png";

QByteArray bytesOf(const base::Bytes& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
}

// The picture turned as the view turns it: quarter turns to the right, then mirrored left to
// right. Whole turns and mirrors move pixels without touching them. Null when the memory cannot
// be had.
picture::PicturePtr turned(const picture::Picture& p, int quarters, bool mirrored) {
  const QImage source(p.Row(0), static_cast<int>(p.Width), static_cast<int>(p.Height),
                      static_cast<qsizetype>(p.Width) * 4, QImage::Format_RGBA8888);
  QTransform m;
  m.rotate(90.0 * quarters);
  if (mirrored) m *= QTransform::fromScale(-1, 1);
  const QImage turnedImage = source.transformed(m);
  if (turnedImage.isNull()) return nullptr;
  std::unique_ptr<picture::Picture> out =
      picture::Picture::Uninitialised(turnedImage.width(), turnedImage.height());
  if (!out) return nullptr;
  for (int y = 0; y < turnedImage.height(); ++y) {
    std::memcpy(out->Row(y), turnedImage.constScanLine(y),
                static_cast<std::size_t>(out->Width) * 4);
  }
  return out;
}

}  // namespace

// What a copy's task shares with the Copier: the UI thread alone reads and writes `wanted` and
// `done`; the task only holds the request until its outcome is posted.
struct Copier::request {
  picture::PicturePtr picture;
  int quarters = 0;
  bool mirrored = false;
  bool wanted = true;
  std::function<void(bool)> done;
  base::CancelFunc cancel;
};

Copier::~Copier() {
  Drop();
}

void Copier::Drop() {
  if (!request_) return;
  request_->wanted = false;
  request_->cancel();
  request_.reset();
}

void Copier::Start(picture::PicturePtr shown, int quarters, bool mirrored,
                   std::function<void(bool)> done) {
  // The same picture asked for again while it is being copied: the copy under way serves both.
  if (request_ && request_->picture == shown && request_->quarters == quarters &&
      request_->mirrored == mirrored) {
    request_->done = std::move(done);
    return;
  }
  Drop();
  if (!shown) {
    done(false);
    return;
  }
  std::pair<base::CancelContext, base::CancelFunc> root = base::CancelContext::NewRoot();
  const base::CancelContext ctx = root.first;
  request_ = std::make_shared<request>(
      request{shown, quarters, mirrored, true, std::move(done), std::move(root.second)});
  QObject* ui = QCoreApplication::instance();
  QThreadPool::globalInstance()->start(
      [ui, ctx, req = request_, shown = std::move(shown), quarters, mirrored] {
        picture::PicturePtr full = shown;
        // A reduction for the view: the clipboard gets the picture itself, in the colours shown.
        if (shown->Reduced() && shown->Source && !ctx.Cancelled()) {
          picture::Target whole;
          whole.TrueColour = true;
          picture::Decoded d = picture::Decode(ctx, shown->Source, whole);
          full = d.Image && !d.Err ? d.Image : nullptr;
        }
        QByteArray png, original;
        std::string type;
        if (full && (quarters % 4 != 0 || mirrored) && !ctx.Cancelled())
          full = turned(*full, quarters, mirrored);
        if (full && !ctx.Cancelled()) {
          base::Result<base::Bytes> encoded = picture::EncodePng(*full);
          if (encoded.ok()) png = bytesOf(encoded.value());
        }
        if (shown->Source && !png.isEmpty()) {
          type = picture::MimeTypeOf(*shown->Source);
          if (!type.empty() && type != kPngType) original = bytesOf(*shown->Source);
        }
        QMetaObject::invokeMethod(
            ui,
            [req, png = std::move(png), original = std::move(original), type = std::move(type)] {
              if (!req->wanted) return;
              req->wanted = false;
              if (png.isEmpty()) return req->done(false);
              auto* mime = new QMimeData;
              mime->setData(kPngType, png);
              if (!original.isEmpty()) mime->setData(QString::fromStdString(type), original);
              QGuiApplication::clipboard()->setMimeData(mime);
              req->done(true);
            },
            Qt::QueuedConnection);
      });
}

}  // namespace qtui
