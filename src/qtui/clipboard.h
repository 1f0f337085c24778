#pragma once

#include <functional>
#include <memory>

#include "picture/picture.h"

namespace qtui {

// Copies the picture on show to the clipboard: its full resolution in true colours as a PNG
// (decoded again from the content a reduced picture keeps), turned as the view shows it, and, where
// the picture keeps its entry's bytes, those bytes under their own MIME type, for a program that
// takes the file as it is. The decode and the PNG's encoding run on Qt's global thread pool; the
// clipboard is set on the UI thread once they end.
//
// Contract: UI thread only. The task touches only what it was given (the picture, its cancel
// context) and posts its outcome to the application object; there the copy sets the clipboard
// only if it is still wanted. One copy at a time: a copy of another picture, Drop, or the
// destructor cancels the one before, whose outcome then goes unused; the same picture asked for
// again waits for the copy under way.
class Copier {
 public:
  Copier() = default;
  ~Copier();
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;

  // Starts copying `shown`, turned as the view shows it (`quarters` quarter turns to the right,
  // then mirrored left to right); `done` is told on the UI thread whether the clipboard now
  // holds it.
  void Start(picture::PicturePtr shown, int quarters, bool mirrored,
             std::function<void(bool copied)> done);
  void Drop();

 private:
  struct request;
  std::shared_ptr<request> request_;
};

}  // namespace qtui
