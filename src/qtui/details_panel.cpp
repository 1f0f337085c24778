/*
 * Shows a picture's facts as label and value lines under a histogram of its levels, in a dock
 * panel. Show fills the lines at once and remembers the picture with its generation, while the
 * histogram is counted only when the panel is visible, so showEvent makes up for a Show that came
 * while it was hidden. The count runs on the thread pool and is posted back to the UI thread,
 * where the shared request tells whether the panel still wants it.
 */
#include "qtui/details_panel.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/cancel.h"
#include "qtui/names.h"

namespace qtui {

namespace {

// A view's worth of pixels: the histogram is counted from the largest of the picture and its
// levels within it, which the window draws the fitted picture from.
constexpr std::int64_t kHistogramPixels = 1600 * 1200;

// The first level that fits is taken, so the levels must run from large to small: for 4000 x 3000
// with levels 2000 x 1500 and 1000 x 750, the second is used. Where none fits, the last one
// serves. The result refers into `p`, which the caller must keep alive.
const picture::Picture& viewSized(const picture::Picture& p) {
  if (p.Width * p.Height <= kHistogramPixels) return p;
  for (const picture::PicturePtr& level : p.Levels) {
    if (level->Width * level->Height <= kHistogramPixels) return *level;
  }
  return p.Levels.empty() ? p : *p.Levels.back();
}

QString fromUtf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// "2.4 MB (2,415,311 bytes)".
std::string byteText(std::int64_t bytes) {
  const std::string digits = std::to_string(bytes);
  std::string exact;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits is left: 2415311 gets one at i = 1 (six
    // left) and one at i = 4 (three left). The test for i > 0 keeps 100 from starting with a
    // comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) exact.push_back(',');
    exact.push_back(digits[i]);
  }
  if (bytes < 1000) return exact.append(bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // The limit is 999.95 because one decimal would round it up to "1000.0 KB"; 999,950 bytes thus
  // read "1.0 MB". GB is the last unit, so larger values just grow in it.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s (", value, kUnits[unit]);
  std::string text = buf;
  text.append(exact).append(" bytes)");
  return text;
}

std::string megapixels(picture::PixelSize s) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%lld \u00d7 %lld (%.1f MP)", static_cast<long long>(s.Width),
                static_cast<long long>(s.Height), static_cast<double>(s.Width * s.Height) / 1e6);
  return buf;
}

// Each line of the panel: its label and the object name of its value (names.h).
struct row {
  const char* label;
  const char* name;
  // Null for the lines that Show works out itself: file name, size and pixels.
  std::string picture::Details::*field = nullptr;
};

const row kRows[] = {
    {"File", kDetailsFileName},
    {"File size", kDetailsBytes},
    {"Pixels", kDetailsPixels},
    {"Format", kDetailsFormat, &picture::Details::Format},
    {"Bit depth", kDetailsDepth, &picture::Details::Depth},
    {"Alpha", kDetailsAlpha, &picture::Details::Alpha},
    {"Colour profile", kDetailsProfile, &picture::Details::Profile},
    {"HDR transfer", kDetailsTransfer, &picture::Details::Transfer},
    {"Taken", kDetailsTaken, &picture::Details::Taken},
    {"Camera make", kDetailsMake, &picture::Details::Make},
    {"Camera model", kDetailsModel, &picture::Details::Model},
    {"Lens", kDetailsLens, &picture::Details::Lens},
    {"Focal length", kDetailsFocalLength, &picture::Details::FocalLength},
    {"Aperture", kDetailsAperture, &picture::Details::Aperture},
    {"Exposure", kDetailsExposure, &picture::Details::Exposure},
    {"Sensitivity", kDetailsIso, &picture::Details::Iso},
    {"Flash", kDetailsFlash, &picture::Details::Flash},
    {"GPS position", kDetailsPosition, &picture::Details::Position},
    {"Orientation", kDetailsOrientation, &picture::Details::Orientation},
    {"Software", kDetailsSoftware, &picture::Details::Software},
};

}  // namespace

HistogramView::HistogramView(QWidget* parent) : QWidget(parent) {
  setObjectName(kHistogramName);
  setAccessibleName("Histogram of luminance, red, green and blue");
  setMinimumHeight(80);
}

QSize HistogramView::sizeHint() const {
  return {256, 100};
}

// Without counts the view is left as a plain dark background.
void HistogramView::Set(std::optional<picture::Histogram> counts) {
  counts_ = std::move(counts);
  update();
}

void HistogramView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRectF area = QRectF(rect()).adjusted(1, 1, -1, -1);
  p.fillRect(rect(), QColor(32, 32, 32));
  if (!counts_ || counts_->Pixels == 0) return;
  p.setRenderHint(QPainter::Antialiasing);
  auto curve = [&](const std::array<std::uint32_t, 256>& c, bool closed) {
    // The first and last bins are left out of the scale, so that large pure black or white areas
    // don't flatten the rest. At least 1, or an empty middle would divide by zero.
    const std::uint32_t top =
        std::max<std::uint32_t>(1, *std::max_element(c.begin() + 1, c.end() - 1));
    QPainterPath path;
    path.moveTo(area.left(), area.bottom());
    for (int i = 0; i < 256; ++i) {
      // With a top of 500, a bin of 250 reaches half the height; an end bin of 20,000 is cut off
      // at the full height.
      const double h = std::min(1.0, static_cast<double>(c[static_cast<std::size_t>(i)]) / top);
      path.lineTo(area.left() + area.width() * i / 255.0, area.bottom() - area.height() * h);
    }
    if (closed) path.lineTo(area.right(), area.bottom());
    return path;
  };
  // Luminance is filled first so that the colour lines stay visible over it. Each curve has its
  // own scale, so heights can't be compared between channels.
  p.fillPath(curve(counts_->Counts[0], true), QColor(170, 170, 170, 200));
  const QColor lines[] = {QColor(255, 80, 80), QColor(80, 220, 80), QColor(100, 140, 255)};
  for (int c = 0; c < 3; ++c) {
    p.setPen(QPen(lines[c], 1.2));
    p.drawPath(curve(counts_->Counts[static_cast<std::size_t>(c) + 1], false));
  }
}

// What a histogram's task shares with the panel. UI thread only: the task never touches it, it
// only posts its counts to the UI thread, where `panel` tells whether they are still wanted.
struct DetailsPanel::request {
  // Null once the request is dropped.
  DetailsPanel* panel = nullptr;
  std::uint64_t generation = 0;
  base::CancelFunc cancel;
};

DetailsPanel::DetailsPanel(QWidget* parent) : QDockWidget("Details", parent) {
  setObjectName(kDetailsName);
  // Opened and closed by its action alone, so the remembered switch always says what is shown.
  setFeatures(QDockWidget::NoDockWidgetFeatures);
  auto* inside = new QWidget;
  auto* column = new QVBoxLayout(inside);
  histogram_ = new HistogramView(inside);
  column->addWidget(histogram_);
  // A grid, not a form layout: Qt 6.4's form layout writes past its arrays when it measures
  // wrapped text beside hidden rows.
  lines_ = new QGridLayout;
  lines_->setColumnStretch(1, 1);
  column->addLayout(lines_);
  column->addStretch(1);
  for (const row& r : kRows)
    addRow(r.label, r.name);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(inside);
  scroll->setMinimumWidth(260);
  setWidget(scroll);
}

// A count may still be posted after the panel is gone; dropping the request keeps it from reaching
// the dead panel.
DetailsPanel::~DetailsPanel() {
  dropRequest();
}

void DetailsPanel::addRow(const char* label, const char* name) {
  const int at = lines_->rowCount();
  auto* title = new QLabel(label);
  // setRow finds the title again by this suffix.
  title->setObjectName(QString(name) + ".label");
  title->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* value = new QLabel;
  value->setObjectName(name);
  // Text read from a picture may contain markup; it is shown as written.
  value->setTextFormat(Qt::PlainText);
  value->setWordWrap(true);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  value->setAccessibleName(label);
  value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  lines_->addWidget(title, at, 0);
  lines_->addWidget(value, at, 1);
}

// An empty value hides the whole line, title included.
void DetailsPanel::setRow(const char* name, const std::string& value) {
  auto* line = findChild<QLabel*>(name);
  auto* title = findChild<QLabel*>(QString(name) + ".label");
  if (!line || !title) return;
  line->setText(fromUtf8(value));
  line->setVisible(!value.empty());
  title->setVisible(!value.empty());
}

void DetailsPanel::Show(const std::string& name, picture::PicturePtr image,
                        std::uint64_t generation) {
  // A repeated call for the same generation refreshes the lines but keeps the histogram, or the
  // count under way.
  if (generation != generation_) {
    dropRequest();
    counted_.reset();
    histogram_->Set(std::nullopt);
  }
  generation_ = generation;
  image_ = std::move(image);
  const picture::Details none;
  // Without facts an empty record is used, which clears and hides the lines left by the picture
  // before.
  const picture::Details& d = image_ && image_->Facts ? *image_->Facts : none;
  setRow(kDetailsFileName, name);
  setRow(kDetailsBytes, image_ && image_->ContentBytes > 0 ? byteText(image_->ContentBytes) : "");
  setRow(kDetailsPixels, image_ ? megapixels(image_->Full()) : "");
  for (const row& r : kRows) {
    if (r.field) setRow(r.name, d.*(r.field));
  }
  if (isVisible()) count();
}

void DetailsPanel::showEvent(QShowEvent* event) {
  QDockWidget::showEvent(event);
  count();
}

void DetailsPanel::count() {
  // Each generation is counted once. Without a picture it isn't marked as counted, so one that
  // arrives later under the same generation still gets its histogram.
  if (!image_ || counted_ == generation_) return;
  counted_ = generation_;
  dropRequest();
  std::pair<base::CancelContext, base::CancelFunc> root = base::CancelContext::NewRoot();
  const base::CancelContext ctx = root.first;
  request_ = std::make_shared<request>(request{this, generation_, std::move(root.second)});
  QObject* ui = QCoreApplication::instance();
  // The task holds its own reference to the picture, since Show may replace `image_` while it
  // counts. Cancelling only stops a task that hasn't begun counting; a later outcome is discarded
  // when it arrives.
  QThreadPool::globalInstance()->start([ui, ctx, request = request_, picture = image_] {
    if (ctx.Cancelled()) return;
    const picture::Histogram counts = picture::CountLevels(viewSized(*picture));
    // Posted to the application object rather than the panel, which may be destroyed meanwhile.
    QMetaObject::invokeMethod(
        ui,
        [request, counts] {
          if (request->panel) request->panel->histogram_->Set(counts);
        },
        Qt::QueuedConnection);
  });
}

void DetailsPanel::dropRequest() {
  if (!request_) return;
  // Cleared before the panel lets go, because the task or its posted call may still share the
  // request. Both run on the UI thread, so no lock is needed.
  request_->panel = nullptr;
  request_->cancel();
  request_.reset();
}

}  // namespace qtui
