#include "picture/colour.h"

#include <lcms2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "picture/decoders/cicp.h"

namespace picture {
namespace {

// Perceptual: for the matrix-shaper profiles of cameras and screens (Adobe RGB, ProPhoto,
// Display P3) it is relative colorimetric, so colours inside sRGB keep their values and those
// outside are clipped; for profiles with tables (CMYK, most of all) it is the rendering their
// maker built for pictures, where colorimetric would clip what falls outside the paper's gamut.
constexpr cmsUInt32Number kIntent = INTENT_PERCEPTUAL;

// A profile the transform leaves within this of every input on every channel counts as sRGB.
constexpr int kSrgbTolerance = 2;
// Grid of the sRGB test: every channel at 0, 15, ..., 255.
constexpr int kTestStep = 15;

// Linear values from 0 to 1 are encoded by a table of this many steps: a step moves an 8-bit
// output by at most a fifth of a level, where the sRGB curve is steepest (at black).
constexpr int kEncodeSteps = 16384;
// A part of an output in a field (MatrixShaper) is bounded so: three of them and the bias stay
// within the field's 21 bits.
constexpr std::int64_t kMaxPart = 1 << 18;
constexpr std::int64_t kFieldBias = 3 * kMaxPart;
constexpr std::uint64_t kFieldMask = (1 << 21) - 1;

// Rows per band of a picture's conversion, between two cancellation polls: about a million
// pixels, some milliseconds.
constexpr std::int64_t kBandPixels = 1 << 20;

// The cache is emptied before it would hold more than this many transforms or profile bytes:
// a selection rarely has more than a few profiles, and a hostile one cannot make it grow.
constexpr std::size_t kMaxCached = 32;
constexpr std::size_t kMaxCachedBytes = 16 * 1024 * 1024;

void swallow(cmsContext, cmsUInt32Number, const char*) {}

struct ContextDeleter {
  void operator()(cmsContext c) const { cmsDeleteContext(c); }
};
struct ProfileCloser {
  void operator()(cmsHPROFILE p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// The process's lcms2 context, whose error handler swallows every message, and the transforms
// made so far by profile (the input's code, then the profile's bytes), with nullptr for a
// profile that needs or allows none. All under the mutex, which is held while a transform is
// made and never together with another lock.
struct Registry {
  std::unique_ptr<std::remove_pointer_t<cmsContext>, ContextDeleter> context{
      cmsCreateContext(nullptr, nullptr)};
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const ColourTransform>> transforms;
  std::size_t bytes = 0;

  Registry() {
    if (context) cmsSetLogErrorHandlerTHR(context.get(), swallow);
  }
};

// Made on first use and never destroyed: a load may still run on a detached thread while the
// process ends, and lcms2's handles must outlive it.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

cmsUInt32Number inputFormat(ColourInput input) {
  switch (input) {
    case ColourInput::Rgba:
      return TYPE_RGBA_8;
    case ColourInput::Cmyk:
      return TYPE_CMYK_8;
    case ColourInput::InvertedCmyk:
      return TYPE_CMYK_8_REV;
  }
  return TYPE_RGBA_8;
}

bool deviceProfile(cmsHPROFILE p) {
  switch (cmsGetDeviceClass(p)) {
    case cmsSigInputClass:
    case cmsSigDisplayClass:
    case cmsSigOutputClass:
    case cmsSigColorSpaceClass:
      return true;
    default:
      return false;
  }
}

// Floating-point tables (multiProcessElement tags) may chain any number of elements and curve
// segments, each evaluated for every sample the transform is built from.
bool hasFloatTables(cmsHPROFILE p) {
  for (cmsTagSignature tag : {cmsSigDToB0Tag, cmsSigDToB1Tag, cmsSigDToB2Tag, cmsSigDToB3Tag}) {
    if (cmsIsTag(p, tag)) return true;
  }
  return false;
}

}  // namespace

// What lcms2 does for a matrix-shaper profile into sRGB, as tables: each 8-bit sample to its
// linear value by the profile's curve, the linear values through the matrix from the profile's
// primaries to sRGB's (both in the D50 connection space, so with any white point adaptation
// already in the primaries), clipped to 0..1, and encoded by sRGB's curve.
struct ColourTransform::MatrixShaper {
  // For each input channel and 8-bit sample, its part of the three outputs (the matrix's column
  // times the linear value), in steps of the encoding table, one 21-bit field each: x in bits 0
  // to 20, y from 21, z from 42. Each part carries kMaxPart, so that it is positive and the
  // sum of three (kFieldBias more than the output) stays within its field.
  std::array<std::array<std::uint64_t, 256>, 3> parts{};
  std::array<std::uint8_t, kEncodeSteps> encode{};
};

namespace {

using Matrix = std::array<std::array<double, 3>, 3>;

// The inverse of `m`; false when it has none worth the name.
bool inverse(const Matrix& m, Matrix& out) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!std::isfinite(det) || std::abs(det) < 1e-9) return false;
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      // The cofactor of (c, r), over the determinant.
      const std::size_t r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  }
  return true;
}

// The tables of a matrix-shaper RGB profile whose pixels lcms2 would convert by its matrix and
// curves (it has no tables of its own for any intent); nullptr for any other profile.
std::unique_ptr<ColourTransform::MatrixShaper> matrixShaper(cmsHPROFILE in, cmsHPROFILE srgb) {
  if (!cmsIsMatrixShaper(in) || !cmsIsMatrixShaper(srgb)) return nullptr;
  for (cmsTagSignature tag : {cmsSigAToB0Tag, cmsSigAToB1Tag, cmsSigAToB2Tag}) {
    if (cmsIsTag(in, tag)) return nullptr;
  }
  auto s = std::make_unique<ColourTransform::MatrixShaper>();
  const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  const cmsTagSignature colorants[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag,
                                        cmsSigBlueColorantTag};
  std::array<std::array<float, 256>, 3> linear{};
  // Columns: the XYZ of each primary.
  Matrix from{};
  Matrix to{};
  for (std::size_t c = 0; c < 3; ++c) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(in, curves[c]));
    const auto* a = static_cast<const cmsCIEXYZ*>(cmsReadTag(in, colorants[c]));
    const auto* b = static_cast<const cmsCIEXYZ*>(cmsReadTag(srgb, colorants[c]));
    if (!curve || !a || !b) return nullptr;
    for (int v = 0; v < 256; ++v) {
      const float f = cmsEvalToneCurveFloat(curve, static_cast<cmsFloat32Number>(v / 255.0));
      // A curve of a broken profile may give anything.
      linear[c][static_cast<std::size_t>(v)] = std::isfinite(f) ? std::clamp(f, 0.0f, 1.0f) : 0.0f;
    }
    from[0][c] = a->X;
    from[1][c] = a->Y;
    from[2][c] = a->Z;
    to[0][c] = b->X;
    to[1][c] = b->Y;
    to[2][c] = b->Z;
  }
  Matrix toInverse{};
  if (!inverse(to, toInverse)) return nullptr;
  for (std::size_t c = 0; c < 3; ++c) {
    double column[3];
    for (std::size_t r = 0; r < 3; ++r) {
      column[r] = toInverse[r][0] * from[0][c] + toInverse[r][1] * from[1][c] +
                  toInverse[r][2] * from[2][c];
      if (!std::isfinite(column[r])) return nullptr;
    }
    for (std::size_t v = 0; v < 256; ++v) {
      std::uint64_t word = 0;
      for (std::size_t r = 0; r < 3; ++r) {
        std::int64_t part = std::llround(column[r] * linear[c][v] * (kEncodeSteps - 1));
        part = std::clamp(part, -kMaxPart, kMaxPart) + kMaxPart;
        word |= static_cast<std::uint64_t>(part) << (21 * r);
      }
      s->parts[c][v] = word;
    }
  }
  const auto* srgbCurve = static_cast<const cmsToneCurve*>(cmsReadTag(srgb, cmsSigRedTRCTag));
  cmsToneCurve* encode = srgbCurve ? cmsReverseToneCurve(srgbCurve) : nullptr;
  if (!encode) return nullptr;
  for (int i = 0; i < kEncodeSteps; ++i) {
    const float v = cmsEvalToneCurveFloat(encode, static_cast<float>(i) / (kEncodeSteps - 1));
    s->encode[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
  }
  cmsFreeToneCurve(encode);
  return s;
}

void applyMatrixShaper(const ColourTransform::MatrixShaper& s, std::uint8_t* px,
                       std::size_t count) {
  // Read through pointers copied out first: the pixel stores are bytes, which may alias
  // anything, and would make the compiler load them again after each.
  const std::uint64_t* pr = s.parts[0].data();
  const std::uint64_t* pg = s.parts[1].data();
  const std::uint64_t* pb = s.parts[2].data();
  const std::uint8_t* table = s.encode.data();
  // Clipped to the table, which holds 0 to 1: colours outside sRGB's gamut are clipped.
  auto encode = [table](std::uint64_t sum, int field) {
    const auto v = static_cast<std::int64_t>((sum >> (21 * field)) & kFieldMask) - kFieldBias;
    return table[std::clamp<std::int64_t>(v, 0, kEncodeSteps - 1)];
  };
  for (std::size_t i = 0; i < count; ++i, px += 4) {
    const std::uint64_t sum = pr[px[0]] + pg[px[1]] + pb[px[2]];
    const std::uint8_t x = encode(sum, 0), y = encode(sum, 1), z = encode(sum, 2);
    px[0] = x;
    px[1] = y;
    px[2] = z;
  }
}

// Whether the transform leaves every colour of the test grid within kSrgbTolerance.
bool nearlyIdentity(const ColourTransform& t) {
  std::vector<std::uint8_t> grid;
  for (int r = 0; r <= 255; r += kTestStep) {
    for (int g = 0; g <= 255; g += kTestStep) {
      for (int b = 0; b <= 255; b += kTestStep) {
        grid.insert(grid.end(), {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                                 static_cast<std::uint8_t>(b), 255});
      }
    }
  }
  std::vector<std::uint8_t> converted = grid;
  t.Apply(converted.data(), converted.size() / 4);
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (std::abs(int{grid[i]} - int{converted[i]}) > kSrgbTolerance) return false;
  }
  return true;
}

std::shared_ptr<const ColourTransform> make(cmsContext ctx, std::span<const std::uint8_t> profile,
                                            ColourInput input) {
  Profile in(
      cmsOpenProfileFromMemTHR(ctx, profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  if (!in || !deviceProfile(in.get()) || hasFloatTables(in.get())) return nullptr;
  const cmsColorSpaceSignature space = input == ColourInput::Rgba ? cmsSigRgbData : cmsSigCmykData;
  if (cmsGetColorSpace(in.get()) != space) return nullptr;
  Profile out(cmsCreate_sRGBProfileTHR(ctx));
  if (!out) return nullptr;
  std::shared_ptr<const ColourTransform> t;
  if (input == ColourInput::Rgba) {
    if (auto shaper = matrixShaper(in.get(), out.get())) {
      t = std::make_shared<const ColourTransform>(nullptr, input, std::move(shaper));
      return nearlyIdentity(*t) ? nullptr : t;
    }
  }
  // No cache of the last pixel: the transform is shared by threads, and lcms2's 8-bit paths
  // do not use it.
  cmsUInt32Number flags = cmsFLAGS_NOCACHE;
  if (input == ColourInput::Rgba) flags |= cmsFLAGS_COPY_ALPHA;
  cmsHTRANSFORM handle = cmsCreateTransformTHR(ctx, in.get(), inputFormat(input), out.get(),
                                               TYPE_RGBA_8, kIntent, flags);
  if (!handle) return nullptr;
  t = std::make_shared<const ColourTransform>(handle, input);
  if (input == ColourInput::Rgba && nearlyIdentity(*t)) return nullptr;
  return t;
}

// The curve of an H.273 transfer code from code values to linear light: sRGB's, BT.709's (its
// camera curve inverted, as H.273 defines it), or a pure gamma; nullptr for codes not known here.
cmsToneCurve* transferCurve(cmsContext ctx, int code) {
  switch (code) {
    case 2:
    case 13: {
      const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
      return cmsBuildParametricToneCurve(ctx, 4, srgb);
    }
    case 1:
    case 6:
    case 14:
    case 15: {
      const cmsFloat64Number bt709[5] = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
      return cmsBuildParametricToneCurve(ctx, 4, bt709);
    }
    case 4:
    case 5:
    case 8: {
      const cmsFloat64Number gamma[1] = {code == 4 ? 2.2 : code == 5 ? 2.8 : 1.0};
      return cmsBuildParametricToneCurve(ctx, 1, gamma);
    }
    default:
      return nullptr;
  }
}

// A matrix-shaper profile of the code points, to convert by as an embedded one; empty when they
// describe sRGB (no conversion), HDR (converted by the decoder) or what is not known here.
std::vector<std::uint8_t> cicpProfile(cmsContext ctx, const decoders::Cicp& c) {
  const bool srgbPrimaries = c.Primaries == 1 || c.Primaries == 2;
  const bool srgbTransfer = c.Transfer == 2 || c.Transfer == 13;
  if (decoders::IsHdr(c) || (srgbPrimaries && srgbTransfer)) return {};
  const std::optional<decoders::Primaries> p = decoders::CicpPrimaries(c.Primaries);
  cmsToneCurve* curve = p ? transferCurve(ctx, c.Transfer) : nullptr;
  if (!curve) return {};
  const cmsCIExyY white{p->White.x, p->White.y, 1};
  const cmsCIExyYTRIPLE primaries{
      {p->Red.x, p->Red.y, 1}, {p->Green.x, p->Green.y, 1}, {p->Blue.x, p->Blue.y, 1}};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  Profile profile(cmsCreateRGBProfileTHR(ctx, &white, &primaries, curves));
  cmsFreeToneCurve(curve);
  cmsUInt32Number size = 0;
  if (!profile || !cmsSaveProfileToMem(profile.get(), nullptr, &size)) return {};
  std::vector<std::uint8_t> bytes(size);
  if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size)) return {};
  // The header's creation time would make the same code points a new profile each second, and
  // each a transform of its own.
  std::fill_n(bytes.begin() + 24, 12, std::uint8_t{0});
  return bytes;
}

}  // namespace

ColourTransform::ColourTransform(void* handle, ColourInput input,
                                 std::unique_ptr<MatrixShaper> shaper)
    : handle_(handle), input_(input), shaper_(std::move(shaper)) {}

ColourTransform::~ColourTransform() {
  if (handle_) cmsDeleteTransform(handle_);
}

void ColourTransform::Apply(std::uint8_t* pixels, std::size_t count) const {
  if (shaper_) {
    applyMatrixShaper(*shaper_, pixels, count);
    return;
  }
  // In place: lcms2 reads each pixel before it writes it, and both are 4 bytes.
  cmsDoTransform(handle_, pixels, pixels, static_cast<cmsUInt32Number>(count));
  if (input_ == ColourInput::Rgba) return;
  // The fourth byte still holds the black ink.
  for (std::size_t i = 0; i < count; ++i)
    pixels[i * 4 + 3] = 255;
}

std::shared_ptr<const ColourTransform> TransformToSrgb(std::span<const std::uint8_t> profile,
                                                       ColourInput input) {
  if (profile.empty() || profile.size() > decoders::kMaxColourProfileBytes) return nullptr;
  Registry& r = registry();
  if (!r.context) return nullptr;
  std::string key(1, static_cast<char>(input));
  key.append(reinterpret_cast<const char*>(profile.data()), profile.size());
  std::lock_guard lock(r.mu);
  if (auto it = r.transforms.find(key); it != r.transforms.end()) return it->second;
  std::shared_ptr<const ColourTransform> t = make(r.context.get(), profile, input);
  if (r.transforms.size() >= kMaxCached || r.bytes + key.size() > kMaxCachedBytes) {
    r.transforms.clear();
    r.bytes = 0;
  }
  r.bytes += key.size();
  r.transforms.emplace(std::move(key), t);
  return t;
}

std::shared_ptr<const ColourTransform> DisplayTransform(const decoders::Info& info) {
  if (info.Cmyk) return nullptr;
  if (!info.ColourProfile.empty()) return TransformToSrgb(info.ColourProfile, ColourInput::Rgba);
  cmsContext ctx = registry().context.get();
  if (!ctx) return nullptr;
  // Made once per pair of codes: only the few known ones make a profile, so the map stays small.
  static std::mutex mu;
  static std::map<std::pair<int, int>, std::vector<std::uint8_t>> made;
  std::vector<std::uint8_t> profile;
  {
    const std::lock_guard lock(mu);
    const std::pair key{info.Colours.Primaries, info.Colours.Transfer};
    auto it = made.find(key);
    if (it == made.end()) {
      profile = cicpProfile(ctx, info.Colours);
      if (profile.empty()) return nullptr;
      it = made.emplace(key, std::move(profile)).first;
    }
    profile = it->second;
  }
  return TransformToSrgb(profile, ColourInput::Rgba);
}

base::Error ConvertToSrgb(const base::CancelContext& ctx, const ColourTransform& t,
                          Picture& picture) {
  if (picture.Width < 1) return {};
  const std::int64_t band = std::max<std::int64_t>(1, kBandPixels / picture.Width);
  for (std::int64_t y = 0; y < picture.Height; y += band) {
    if (base::Error err = ctx.Err()) return err;
    const std::int64_t rows = std::min(band, picture.Height - y);
    t.Apply(picture.Row(y), static_cast<std::size_t>(rows * picture.Width));
  }
  return {};
}

bool CmykConversion::operator()(std::uint8_t* pixels, std::size_t count, bool inverted) {
  if (!looked_) {
    looked_ = true;
    if (!profile_.empty()) {
      transform_ =
          TransformToSrgb(profile_, inverted ? ColourInput::InvertedCmyk : ColourInput::Cmyk);
    }
  }
  if (!transform_) return false;
  transform_->Apply(pixels, count);
  return true;
}

}  // namespace picture
