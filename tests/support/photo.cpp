#include "support/photo.h"

#include <spng.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace testsupport {

namespace {

// splitmix64's finaliser: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A lattice value in [-1, 1], the same for the same arguments.
float latticeValue(std::uint64_t key, std::int64_t gx, std::int64_t gy) {
  const std::uint64_t h = mix(key ^ mix(static_cast<std::uint64_t>(gx) * 0x9e3779b97f4a7c15ULL ^
                                        static_cast<std::uint64_t>(gy)));
  return static_cast<float>(h >> 40) / static_cast<float>(1 << 23) - 1.0f;
}

float smooth(float t) {
  return t * t * (3 - 2 * t);
}

// Value noise on square cells of `cell` pixels: lattice values blended smoothly in between.
// One octave of the colour fields, evaluated a row at a time.
class Octave {
 public:
  Octave(std::uint64_t key, int cell, int width)
      : key_(key),
        cell_(cell),
        above_(static_cast<std::size_t>(width / cell + 2)),
        below_(above_.size()),
        row_(above_.size()),
        blend_(static_cast<std::size_t>(cell)) {
    for (int i = 0; i < cell; ++i)
      blend_[static_cast<std::size_t>(i)] = smooth(static_cast<float>(i) / cell);
  }

  // Adds `amplitude` times the octave's row `y` to `out` (one value a pixel).
  void addRow(int y, float amplitude, std::vector<float>& out) {
    const std::int64_t gy = y / cell_;
    if (gy != gy_) {
      // The lattice rows above and below change only every `cell` rows.
      gy_ = gy;
      for (std::size_t gx = 0; gx < row_.size(); ++gx) {
        above_[gx] = latticeValue(key_, static_cast<std::int64_t>(gx), gy);
        below_[gx] = latticeValue(key_, static_cast<std::int64_t>(gx), gy + 1);
      }
    }
    const float fy = blend_[static_cast<std::size_t>(y % cell_)];
    for (std::size_t gx = 0; gx < row_.size(); ++gx)
      row_[gx] = amplitude * (above_[gx] + (below_[gx] - above_[gx]) * fy);
    const auto cell = static_cast<std::size_t>(cell_);
    for (std::size_t gx = 0, x0 = 0; x0 < out.size(); ++gx, x0 += cell) {
      const float a = row_[gx], d = row_[gx + 1] - a;
      const std::size_t n = std::min(cell, out.size() - x0);
      for (std::size_t i = 0; i < n; ++i)
        out[x0 + i] += a + d * blend_[i];
    }
  }

 private:
  std::uint64_t key_;
  int cell_;
  std::int64_t gy_ = -1;
  std::vector<float> above_, below_, row_;
  std::vector<float> blend_;
};

// A 5 × 7 pixel font of capitals and digits: each glyph seven rows of five, '#' ink.
struct Glyph {
  char c;
  const char* rows[7];
};
constexpr Glyph kFont[] = {
    {'A', {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'B', {"#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "}},
    {'C', {" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "}},
    {'D', {"#### ", "#   #", "#   #", "#   #", "#   #", "#   #", "#### "}},
    {'E', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"}},
    {'F', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "}},
    {'G', {" ### ", "#   #", "#    ", "# ###", "#   #", "#   #", " ####"}},
    {'H', {"#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'I', {" ### ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'J', {"  ###", "   # ", "   # ", "   # ", "   # ", "#  # ", " ##  "}},
    {'K', {"#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"}},
    {'L', {"#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"}},
    {'M', {"#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"}},
    {'N', {"#   #", "#   #", "##  #", "# # #", "#  ##", "#   #", "#   #"}},
    {'O', {" ### ", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
    {'P', {"#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "}},
    {'Q', {" ### ", "#   #", "#   #", "#   #", "# # #", "#  # ", " ## #"}},
    {'R', {"#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"}},
    {'S', {" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "}},
    {'T', {"#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "}},
    {'U', {"#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
    {'V', {"#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "}},
    {'W', {"#   #", "#   #", "#   #", "# # #", "# # #", "# # #", " # # "}},
    {'X', {"#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"}},
    {'Y', {"#   #", "#   #", " # # ", "  #  ", "  #  ", "  #  ", "  #  "}},
    {'Z', {"#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"}},
    {'0', {" ### ", "#   #", "#  ##", "# # #", "##  #", "#   #", " ### "}},
    {'1', {"  #  ", " ##  ", "  #  ", "  #  ", "  #  ", "  #  ", " ### "}},
    {'2', {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"}},
    {'3', {"#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "}},
    {'4', {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "}},
    {'5', {"#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "}},
    {'6', {"  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "}},
    {'7', {"#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "}},
    {'8', {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "}},
    {'9', {" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "}},
};

const Glyph* glyph(char c) {
  for (const Glyph& g : kFont) {
    if (g.c == c) return &g;
  }
  return nullptr;  // a blank
}

// The encoders' handles and buffers.
struct TjFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};
struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};
struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "photo: %s failed\n", what);
  std::abort();
}

}  // namespace

RgbPixels PhotoPixels(int width, int height, const PhotoLook& look) {
  RgbPixels out{width, height,
                std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};

  // Cells from 1024 pixels down to 2: large soft shapes with ever finer detail on them, their
  // weight falling with their size as in natural scenes.
  std::vector<Octave> octaves[3];
  std::vector<float> weights;
  float norm = 0;
  for (int cell = 1024; cell >= 2; cell /= 2) {
    const float w = std::pow(static_cast<float>(cell) / 1024.0f, 0.7f);
    weights.push_back(w);
    norm += w * w;
  }
  // Value noise has a standard deviation of about 0.4 per unit of lattice value; Relief is
  // about two and a half standard deviations of the summed fields, so that few pixels clip.
  const float scale = static_cast<float>(look.Relief) / (0.4f * std::sqrt(norm) * 2.5f);
  for (int c = 0; c < 3; ++c) {
    int o = 0;
    for (int cell = 1024; cell >= 2; cell /= 2, ++o) {
      const std::uint64_t key =
          mix(look.Seed * 0x100000001b3ULL + static_cast<std::uint64_t>(c) * 64 +
              static_cast<std::uint64_t>(o));
      octaves[c].emplace_back(key, cell, width);
    }
  }

  std::vector<float> field[3];
  for (std::vector<float>& f : field)
    f.resize(static_cast<std::size_t>(width));
  // sqrt(3) times the sum of four uniform values about their mean: near enough a normal
  // deviate, cheap, and the same on every platform.
  const float grain = static_cast<float>(look.Grain) * std::sqrt(3.0f) / 65536.0f;
  for (int y = 0; y < height; ++y) {
    for (int c = 0; c < 3; ++c) {
      std::fill(field[c].begin(), field[c].end(), 0.0f);
      if (look.Relief != 0) {
        for (std::size_t o = 0; o < weights.size(); ++o)
          octaves[c][o].addRow(y, weights[o] * scale, field[c]);
      }
    }
    // xorshift64*, seeded per row.
    std::uint64_t state = mix(look.Seed ^ (static_cast<std::uint64_t>(y) << 32)) | 1;
    std::uint8_t* row = out.Rgb.data() + static_cast<std::size_t>(y) * width * 3;
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const std::uint64_t r = state * 0x2545f4914f6cdd1dULL;
        const int sum = static_cast<int>(r & 0xffff) + static_cast<int>((r >> 16) & 0xffff) +
                        static_cast<int>((r >> 32) & 0xffff) + static_cast<int>(r >> 48) - 131070;
        const float v = look.Base[static_cast<std::size_t>(c)] +
                        field[c][static_cast<std::size_t>(x)] + grain * static_cast<float>(sum);
        row[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f);
      }
    }
  }
  return out;
}

RgbPixels FineDetailPixels(int width, int height) {
  RgbPixels out{width, height,
                std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3, 0)};
  auto put = [&](int x, int y, int r, int g, int b) {
    std::uint8_t* p = out.Rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    p[0] = static_cast<std::uint8_t>(r);
    p[1] = static_cast<std::uint8_t>(g);
    p[2] = static_cast<std::uint8_t>(b);
  };
  const int frame = std::min(64, std::min(width, height) / 8);
  const int innerW = width - 2 * frame, innerH = height - 2 * frame;
  constexpr double kPi = 3.14159265358979323846;
  // A zone plate centred in a field of w × h: cos(pi r² / 2R), whose local frequency of r / 2R
  // cycles a pixel reaches the finest a raster holds (1/2) at the field's half diagonal R.
  auto zone = [](double dx, double dy, double w, double h, double phase) {
    const double edge = std::sqrt(w * w + h * h) / 2;
    const double r2 = dx * dx + dy * dy;
    return 127.5 + 127.5 * std::cos(kPi * r2 / (2 * edge) + phase);
  };
  auto level = [](double v) { return static_cast<int>(std::clamp(v, 0.0, 255.0) + 0.5); };
  const char* text = "THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789 ";
  const int textLength = static_cast<int>(std::strlen(text));

  for (int y = frame; y < frame + innerH; ++y) {
    const int fy = (y - frame) * 2 / innerH;  // field row 0 or 1
    const int y0 = frame + fy * innerH / 2, y1 = frame + (fy + 1) * innerH / 2;
    for (int x = frame; x < frame + innerW; ++x) {
      const int fx = (x - frame) * 3 / innerW;  // field column 0 to 2
      const int x0 = frame + fx * innerW / 3, x1 = frame + (fx + 1) * innerW / 3;
      const int lx = x - x0, ly = y - y0;
      const double cx = lx - (x1 - x0 - 1) / 2.0, cy = ly - (y1 - y0 - 1) / 2.0;
      switch (fy * 3 + fx) {
        case 0: {  // checkerboard
          const int v = (lx + ly) % 2 ? 255 : 0;
          put(x, y, v, v, v);
          break;
        }
        case 1: {  // lines: across every 2 and 3 pixels, down every 2 and 4, slanted every 3
          const int band = ly * 4 / (y1 - y0);
          bool ink = false;
          if (band == 0) ink = ly % 2 == 0;
          if (band == 1) ink = lx % 3 == 0 || ly % 3 == 0;
          if (band == 2) ink = (lx / 64) % 2 == 0 ? lx % 2 == 0 : lx % 4 == 0;
          if (band == 3) ink = (lx + ly) % 3 == 0 || (lx - ly + 3 * width) % 5 == 0;
          const int v = ink ? 0 : 255;
          put(x, y, v, v, v);
          break;
        }
        case 2: {  // grey zone plate
          const int v = level(zone(cx, cy, x1 - x0, y1 - y0, 0));
          put(x, y, v, v, v);
          break;
        }
        case 3: {  // text: lines of 5 × 7 glyphs, 1 pixel between letters and between lines
          const int line = ly / 8, row = ly % 8, cell = lx / 6, column = lx % 6;
          const char c = text[(cell + line * 7) % textLength];
          const Glyph* g = glyph(c);
          const bool ink = g && row < 7 && column < 5 && g->rows[row][column] == '#';
          const int v = ink ? 0 : 255;
          put(x, y, v, v, v);
          break;
        }
        case 4: {  // stripes: red, green, blue columns in the upper half, rows in the lower
          const int k = (ly < (y1 - y0) / 2 ? lx : ly) % 3;
          put(x, y, k == 0 ? 255 : 0, k == 1 ? 255 : 0, k == 2 ? 255 : 0);
          break;
        }
        default: {  // colour zone plate: the channels a third of a turn apart
          const double w = x1 - x0, h = y1 - y0;
          put(x, y, level(zone(cx, cy, w, h, 0)), level(zone(cx, cy, w, h, 2 * kPi / 3)),
              level(zone(cx, cy, w, h, 4 * kPi / 3)));
          break;
        }
      }
    }
  }
  return out;
}

Bytes EncodeJpeg(const RgbPixels& pixels, int quality) {
  std::unique_ptr<void, TjDestroy> tj(tjInitCompress());
  if (!tj) fail("tjInitCompress");
  unsigned char* data = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.get(), pixels.Rgb.data(), pixels.Width, pixels.Width * 3, pixels.Height,
                  TJPF_RGB, &data, &size, TJSAMP_444, quality, 0) != 0) {
    tjFree(data);
    fail("tjCompress2");
  }
  std::unique_ptr<unsigned char, TjFree> owned(data);
  return Bytes(data, data + size);
}

Bytes EncodePng(const RgbPixels& pixels) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) fail("spng_ctx_new");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(pixels.Width);
  ihdr.height = static_cast<std::uint32_t>(pixels.Height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  spng_set_ihdr(ctx.get(), &ihdr);
  if (spng_encode_image(ctx.get(), pixels.Rgb.data(), pixels.Rgb.size(), SPNG_FMT_PNG,
                        SPNG_ENCODE_FINALIZE) != 0) {
    fail("spng_encode_image");
  }
  std::size_t size = 0;
  int err = 0;
  std::unique_ptr<void, decltype(&std::free)> png(spng_get_png_buffer(ctx.get(), &size, &err),
                                                  &std::free);
  if (!png || err != 0) fail("spng_get_png_buffer");
  const auto* bytes = static_cast<const std::uint8_t*>(png.get());
  return Bytes(bytes, bytes + size);
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path CachedFile(const std::string& name, const std::function<Bytes()>& make) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path path = dir / name;
  if (fs::exists(path)) return path;
  // Written under another name first, so that an interrupted run leaves no half file behind,
  // and one of this process's own, so that two runs at once do not write into each other.
  const fs::path part = dir / ("part-" + std::to_string(::getpid()) + "-" + name);
  const Bytes bytes = make();
  {
    std::ofstream out(part, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("writing the cached file");
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) fail("naming the cached file");
  return path;
}

}  // namespace testsupport
