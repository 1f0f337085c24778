#pragma once

// Pictures written by ImageMagick's convert, the one fixture every test that wants files of
// real encoders uses. The end-to-end tests write them into their own folders one by one; the
// decoder tests keep a folder per suite and give convert's arguments as a shell takes them
// ("xc:'rgb(0,0,128)'", "-fx '(i+j)/(w+h)'"), so that a table of cases reads like the command
// lines it stands for.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/image.h"
#include "host/temp_dir.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// Runs convert with these arguments, one by one; true when it succeeded.
using host::RunConvert;

// Four solid quadrants, top-left red, top-right green, bottom-left blue, bottom-right yellow,
// width x height in all; any format by the extension. True when written.
bool MakeQuadrants(const std::string& path, int width, int height);
// One colour ("#rrggbb") all over; any format by the extension. True when written.
bool MakeSolid(const std::string& path, int width, int height, const std::string& colour);

// True when convert runs at all.
bool ImageMagickAvailable();

// A fresh folder of pictures, removed with its contents when destroyed. A convert that fails
// is a failure of the running test, naming the command. Used by one thread.
class PictureFolder {
 public:
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Writes `name` with convert `args` (shell words), as `format` when one is given ("ppm",
  // "BMP3"; otherwise by the extension), and gives its bytes.
  Bytes Write(const std::string& args, const std::string& name, const std::string& format = {});
  // The same from the folder's file `from` ("a.gif[0]": its first frame), which `args` change.
  Bytes Convert(const std::string& from, const std::string& args, const std::string& name,
                const std::string& format = {});
  // The same, except that a file already written is reused: its name stands for its arguments.
  Bytes WriteOnce(const std::string& args, const std::string& name);
  // What ImageMagick itself decodes from `name` (its first frame), as 8-bit RGBA.
  Bytes Rgba(const std::string& name);

  // Writes `bytes` as `name` and gives its path.
  std::string Put(const std::string& name, const Bytes& bytes);
  Bytes Read(const std::string& name) const;

 private:
  host::TempDir dir_;
};

// A suite whose tests share one PictureFolder, made before its first test and removed after
// its last. Suites run one after another, so they share the one slot.
class PictureSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() { folder_.emplace(); }
  static void TearDownTestSuite() { folder_.reset(); }

 protected:
  static PictureFolder& pictures() { return *folder_; }

 private:
  static inline std::optional<PictureFolder> folder_;
};

}  // namespace testsupport
