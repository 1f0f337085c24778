/*
 * Turns 16-bit HDR pixels into 8-bit sRGB, with the costly curve work done once per picture. The
 * constructor fills one table from code value to linear light, one from linear light to sRGB
 * bytes, and a matrix that goes from the picture's primaries through XYZ to BT.709's. Apply then
 * runs each pixel through table, matrix, highlight curve and table, and writes to nothing but its
 * output.
 */
#include "picture/decoders/cicp.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace picture::decoders {
namespace {

constexpr double kReferenceWhiteNits = 203;
constexpr double kPeakNits = 1000;
constexpr float kKnee = 0.8f;
constexpr int kEncodeSteps = 4096;

constexpr Chromaticity kD65{0.3127, 0.3290};
constexpr Primaries kBt709{{0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, kD65};
constexpr Primaries kBt2020{{0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}, kD65};

using Matrix = std::array<std::array<double, 3>, 3>;

Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix m{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        m[i][j] += a[i][k] * b[k][j];
  return m;
}

// The adjugate divided by the determinant, so the matrix must not be singular; primaries that lie
// on one line would make det zero.
Matrix invert(const Matrix& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  Matrix r{};
  r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return r;
}

// Linear RGB of the primaries to CIE XYZ.
Matrix toXyz(const Primaries& p) {
  auto xyz = [](Chromaticity c) { return std::array{c.x / c.y, 1.0, (1 - c.x - c.y) / c.y}; };
  const auto r = xyz(p.Red), g = xyz(p.Green), b = xyz(p.Blue), w = xyz(p.White);
  const Matrix m{{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
  // The columns of m fix only each primary's chromaticity, at Y = 1. Solving m · s = w gives the
  // amount of each primary for which RGB (1, 1, 1) lands on the white point with Y = 1.
  const Matrix inv = invert(m);
  std::array<double, 3> s{};
  for (int i = 0; i < 3; ++i)
    s[i] = inv[i][0] * w[0] + inv[i][1] * w[1] + inv[i][2] * w[2];
  Matrix out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      out[i][j] = m[i][j] * s[j];
  return out;
}

// SMPTE ST 2084: a code value from 0 to 1 to nits.
double pqToNits(double v) {
  constexpr double m1 = 2610.0 / 16384, m2 = 2523.0 / 4096 * 128, c1 = 3424.0 / 4096,
                   c2 = 2413.0 / 4096 * 32, c3 = 2392.0 / 4096 * 32;
  const double p = std::pow(v, 1 / m2);
  // The max keeps the base of the power from going negative near black. At v = 1, p is 1 and the
  // quotient is 1, giving 10000 nits.
  return 10000 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1 / m1);
}

// BT.2100's HLG inverse OETF: a code value from 0 to 1 to scene light from 0 to 1.
double hlgToScene(double v) {
  constexpr double a = 0.17883277, b = 1 - 4 * a;
  // std::log is constexpr in GCC only.
  static const double c = 0.5 - a * std::log(4 * a);
  // The two branches meet at v = 0.5, where both give 1/12.
  return v <= 0.5 ? v * v / 3 : (std::exp((v - c) / a) + b) / 12;
}

std::uint8_t srgbEncode(double linear) {
  const double v = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
}

}  // namespace

std::optional<Primaries> CicpPrimaries(int code) {
  switch (code) {
    case 1:
    case 2:
      return kBt709;
    case 5:
      return Primaries{{0.64, 0.33}, {0.29, 0.60}, {0.15, 0.06}, kD65};
    case 6:
    case 7:
      return Primaries{{0.630, 0.340}, {0.310, 0.595}, {0.155, 0.070}, kD65};
    case 9:
      return kBt2020;
    case 11:
      // Differs from code 12 in its white point alone.
      return Primaries{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, {0.314, 0.351}};
    case 12:
      return Primaries{{0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, kD65};
    default:
      return std::nullopt;
  }
}

// The table has an entry for every 16-bit value, so Apply indexes it unchecked. Any transfer other
// than HLG is read as PQ.
ToneMapper::ToneMapper(const Cicp& colours)
    : linear_(65536), hlg_(colours.Transfer == kTransferHlg), encode_(kEncodeSteps + 1) {
  for (std::size_t i = 0; i < linear_.size(); ++i) {
    const double v = static_cast<double>(i) / 65535;
    // HLG's scene light; its OOTF needs the pixel's luminance, so it is applied per pixel.
    linear_[i] = static_cast<float>(hlg_ ? hlgToScene(v) : pqToNits(v) / kReferenceWhiteNits);
  }
  // HDR pictures are made in BT.2020: it stands for primaries not known here.
  const Primaries from = CicpPrimaries(colours.Primaries).value_or(kBt2020);
  const Matrix m = multiply(invert(toXyz(kBt709)), toXyz(from));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      matrix_[i][j] = static_cast<float>(m[i][j]);
  // The curve is steepest at black, where a step adds 12.92 · 255 / 4096, about 0.8 of an output
  // level, so no 8-bit value is skipped.
  for (int i = 0; i <= kEncodeSteps; ++i)
    encode_[i] = srgbEncode(double(i) / kEncodeSteps);
}

void ToneMapper::Apply(const std::uint16_t* in, std::uint8_t* out, std::size_t count) const {
  constexpr float white = static_cast<float>(kPeakNits / kReferenceWhiteNits);
  constexpr float headroom = (white - kKnee) / (1 - kKnee);
  constexpr float invHeadroom2 = 1 / (headroom * headroom);
  // HLG's OOTF for a 1000-nit display: Fd = peak · Ys^(γ - 1) · Es, γ = 1.2, Ys from BT.2020's
  // luminance weights.
  constexpr float hlgScale = static_cast<float>(kPeakNits / kReferenceWhiteNits);
  for (std::size_t i = 0; i < count; ++i, in += 4, out += 4) {
    float r = linear_[in[0]], g = linear_[in[1]], b = linear_[in[2]];
    if (hlg_) {
      // Must run before the matrix, since these weights hold for BT.2020 channels. A grey of code
      // value 0.75 has scene light of about 0.265; times the gain it becomes about 1.0, reference
      // white.
      const float ys = 0.2627f * r + 0.6780f * g + 0.0593f * b;
      const float gain = ys > 0 ? hlgScale * std::pow(ys, 0.2f) : 0.0f;
      r *= gain;
      g *= gain;
      b *= gain;
    }
    float lr = matrix_[0][0] * r + matrix_[0][1] * g + matrix_[0][2] * b;
    float lg = matrix_[1][0] * r + matrix_[1][1] * g + matrix_[1][2] * b;
    float lb = matrix_[2][0] * r + matrix_[2][1] * g + matrix_[2][2] * b;
    // Colours outside BT.709 come out of the matrix with negative channels; these must go before
    // the table lookup, where they would give an invalid index.
    lr = std::max(lr, 0.0f);
    lg = std::max(lg, 0.0f);
    lb = std::max(lb, 0.0f);
    const float peak = std::max({lr, lg, lb});
    if (peak > kKnee) {
      // PQ reaches 10000 / 203, about 49, far above the 4.93 of the peak; without the limit the
      // curve would climb past 1. At t = headroom it gives exactly 1, and a peak of 1.0 (t = 1)
      // gives about 0.90.
      const float t = std::min((peak - kKnee) / (1 - kKnee), headroom);
      const float mapped = kKnee + (1 - kKnee) * t * (1 + t * invHeadroom2) / (1 + t);
      const float scale = mapped / peak;
      lr *= scale;
      lg *= scale;
      lb *= scale;
    }
    auto encode = [&](float v) {
      // Adding 0.5 rounds to the nearest step; an input of 1 gives index 4096, the table's last
      // entry.
      return encode_[static_cast<std::size_t>(std::min(v, 1.0f) * kEncodeSteps + 0.5f)];
    };
    out[0] = encode(lr);
    out[1] = encode(lg);
    out[2] = encode(lb);
    // Alpha is linear, so it is only rescaled with rounding: 32768 gives 128. The largest sum,
    // 16744192, fits in 32 bits.
    out[3] = static_cast<std::uint8_t>((in[3] * 255u + 32767u) / 65535u);
  }
}

}  // namespace picture::decoders
