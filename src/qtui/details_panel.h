#pragma once

#include <QDockWidget>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "picture/details.h"
#include "picture/picture.h"

class QGridLayout;
class QLabel;

namespace qtui {

// The histogram of the picture on show: luminance as a grey area, red, green and blue as lines
// over it, each scaled to its own highest count (the two end levels left out of the scale, where
// clipped light piles up).
//
// Contract: UI thread only; it draws what it was last given and holds nothing else.
class HistogramView : public QWidget {
  Q_OBJECT

 public:
  explicit HistogramView(QWidget* parent);
  void Set(std::optional<picture::Histogram> counts);
  const std::optional<picture::Histogram>& Counts() const { return counts_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<picture::Histogram> counts_;
};

// The side panel of the picture's details: the histogram at its top, then a line for each
// detail the picture has (name, sizes, format and colour, and what the camera wrote); a detail
// the picture does not tell is left out.
//
// Contract: UI thread only; its parts are its children. The details come with the picture,
// read on the load task; the histogram is counted on Qt's global thread pool, from the picture
// as the view has it (the smallest of its levels that still holds a view's pixels, never the
// full resolution), and only while the panel is shown. The task touches only the picture it was
// given and posts its counts to the application object, where they are taken only if the panel
// still waits for that picture's.
class DetailsPanel : public QDockWidget {
  Q_OBJECT

 public:
  explicit DetailsPanel(QWidget* parent);
  ~DetailsPanel() override;

  // The picture of `generation` on show under `name`, or none while it loads or failed. A picture
  // that replaces its own reduction (the same generation) keeps the histogram made.
  void Show(const std::string& name, picture::PicturePtr image, std::uint64_t generation);
  HistogramView* Histogram() const { return histogram_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  struct request;
  void addRow(const char* label, const char* name);
  void setRow(const char* name, const std::string& value);
  void count();
  void dropRequest();

  HistogramView* histogram_;
  QGridLayout* lines_;
  picture::PicturePtr image_;
  std::uint64_t generation_ = 0;
  // The generation whose histogram is drawn or counted.
  std::optional<std::uint64_t> counted_;
  std::shared_ptr<request> request_;
};

}  // namespace qtui
