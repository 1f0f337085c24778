/*
 * Makes ICC profiles with lcms2, converts pixels through them and embeds them in JPEGs. The matrix
 * RGB profiles share one helper that takes white point, primaries and curve, while the CMYK
 * profile is put together tag by tag around a sampled table. Both converters pair the given
 * profile with lcms2's sRGB and run one transform over 4-byte pixels. Chunks cut by IccChunks can
 * be reordered or altered before WithIccChunks writes them, since it takes their numbers as they
 * stand.
 */
#include "support/colour_profiles.h"

#include <lcms2.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace testsupport {
namespace {

struct ProfileCloser {
  void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct CurveFree {
  void operator()(cmsToneCurve* c) const { cmsFreeToneCurve(c); }
};

// Asks lcms2 twice: with a null buffer for the size, then to fill a buffer of that size. A null
// profile throws here, so callers can pass on a creation result unchecked.
Bytes save(const Profile& p) {
  cmsUInt32Number size = 0;
  if (!p || !cmsSaveProfileToMem(p.get(), nullptr, &size)) throw std::runtime_error("lcms2");
  Bytes out(size);
  cmsSaveProfileToMem(p.get(), out.data(), &size);
  return out;
}

// Takes ownership of `curve`, which serves all three channels and is freed only after the profile
// has been saved.
Bytes rgbProfile(cmsCIExyY white, cmsCIExyYTRIPLE primaries, cmsToneCurve* curve) {
  std::unique_ptr<cmsToneCurve, CurveFree> owned(curve);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  return save(Profile(cmsCreateRGBProfile(&white, &primaries, curves)));
}

constexpr cmsCIExyY kD50{0.3457, 0.3585, 1.0};
constexpr cmsCIExyY kD65{0.3127, 0.3290, 1.0};

// Ink amounts (0 to 1) to Lab through a plain subtractive model on a warm paper.
int sampleInk(const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
  const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
  const double paper[3] = {1.0, 0.96, 0.88};
  // Each ink dims one channel and black dims all three: no ink leaves the paper's (1, 0.96, 0.88),
  // full black gives 0.
  const double rgb[3] = {(1 - c) * (1 - k) * paper[0], (1 - m) * (1 - k) * paper[1],
                         (1 - y) * (1 - k) * paper[2]};
  // Linear sRGB (D65) to XYZ, adapted to D50 as lcms2's PCS wants.
  const double r = rgb[0], g = rgb[1], b = rgb[2];
  // The rows sum to about 0.9642, 1 and 0.8252, the D50 white, so an RGB of (1, 1, 1) would land
  // on Lab's neutral white.
  cmsCIEXYZ xyz{0.4360747 * r + 0.3850649 * g + 0.1430804 * b,
                0.2225045 * r + 0.7168786 * g + 0.0606169 * b,
                0.0139322 * r + 0.0971045 * g + 0.7141733 * b};
  cmsCIELab lab;
  cmsXYZ2Lab(cmsD50_XYZ(), &lab, &xyz);
  cmsFloat2LabEncoded(out, &lab);
  // A zero return would stop the sampling.
  return TRUE;
}

}  // namespace

Bytes ProPhotoLikeProfile() {
  return rgbProfile(kD50, {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}},
                    cmsBuildGamma(nullptr, 1.8));
}

Bytes AdobeRgbLikeProfile() {
  return rgbProfile(kD65, {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}},
                    cmsBuildGamma(nullptr, 2.19921875));
}

Bytes DisplayP3LikeProfile() {
  // The sRGB curve: lcms2's parametric type 4.
  const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  // The parameters run g, a, b, c, d: from d = 0.04045 up the curve is (a·x + b)^2.4, below it x /
  // 12.92.
  return rgbProfile(kD65, {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}},
                    cmsBuildParametricToneCurve(nullptr, 4, srgb));
}

Bytes SrgbProfile() {
  return save(Profile(cmsCreate_sRGBProfile()));
}

Bytes CmykProfile() {
  Profile p(cmsCreateProfilePlaceholder(nullptr));
  // Set before the tags are written, because lcms2 chooses a tag's type by the version: from 4.0
  // on, AToB0 becomes a lutAtoBType.
  cmsSetProfileVersion(p.get(), 4.3);
  cmsSetDeviceClass(p.get(), cmsSigOutputClass);
  cmsSetColorSpace(p.get(), cmsSigCmykData);
  cmsSetPCS(p.get(), cmsSigLabData);
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 4, 3);
  // 9 grid points for each of 4 inks make 6561 nodes of 3 values; sampleInk is called for each
  // node, and lcms2 interpolates between them.
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(clut, sampleInk, nullptr, 0);
  // Saved as lutAtoBType, which wants curves on both sides of the table.
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 4, nullptr));
  // The pipeline owns the stages inserted into it, so freeing it frees `clut` as well.
  cmsPipelineInsertStage(lut, cmsAT_END, clut);
  cmsPipelineInsertStage(lut, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
  cmsWriteTag(p.get(), cmsSigAToB0Tag, lut);
  cmsPipelineFree(lut);
  cmsWriteTag(p.get(), cmsSigMediaWhitePointTag, cmsD50_XYZ());
  return save(p);
}

Bytes ToSrgb(std::span<const std::uint8_t> profile, const Bytes& pixels, bool cmyk,
             bool invertedCmyk) {
  Profile in(cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  Profile out(cmsCreate_sRGBProfile());
  const cmsUInt32Number format =
      cmyk ? (invertedCmyk ? TYPE_CMYK_8_REV : TYPE_CMYK_8) : TYPE_RGBA_8;
  // Only RGBA input has an alpha to copy; the fourth CMYK byte is black ink.
  cmsHTRANSFORM t = cmsCreateTransform(in.get(), format, out.get(), TYPE_RGBA_8, INTENT_PERCEPTUAL,
                                       cmyk ? 0 : cmsFLAGS_COPY_ALPHA);
  if (!t) throw std::runtime_error("lcms2 transform");
  Bytes result(pixels.size());
  cmsDoTransform(t, pixels.data(), result.data(), static_cast<cmsUInt32Number>(pixels.size() / 4));
  cmsDeleteTransform(t);
  // Without the copy flag lcms2 leaves the alpha bytes at the 0 they were initialised to, so they
  // are made opaque here.
  if (cmyk) {
    for (std::size_t i = 3; i < result.size(); i += 4)
      result[i] = 255;
  }
  return result;
}

// Works as ToSrgb with the two ends swapped, for RGB profiles only: the output format has no room
// for CMYK's four inks beside alpha.
Bytes FromSrgb(std::span<const std::uint8_t> profile, const Bytes& pixels) {
  Profile in(cmsCreate_sRGBProfile());
  Profile out(cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  cmsHTRANSFORM t = cmsCreateTransform(in.get(), TYPE_RGBA_8, out.get(), TYPE_RGBA_8,
                                       INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_COPY_ALPHA);
  if (!t) throw std::runtime_error("lcms2 transform");
  Bytes result(pixels.size());
  cmsDoTransform(t, pixels.data(), result.data(), static_cast<cmsUInt32Number>(pixels.size() / 4));
  cmsDeleteTransform(t);
  return result;
}

std::vector<IccChunk> IccChunks(std::span<const std::uint8_t> profile, std::size_t chunkBytes) {
  std::vector<IccChunk> chunks;
  // Rounds up: 150000 bytes in chunks of 65519 make 3, the last of 18962. An empty profile gives
  // no chunks; `chunkBytes` must be above 0.
  const int count = static_cast<int>((profile.size() + chunkBytes - 1) / chunkBytes);
  for (std::size_t at = 0; at < profile.size(); at += chunkBytes) {
    const std::size_t n = std::min(chunkBytes, profile.size() - at);
    chunks.push_back({static_cast<int>(chunks.size()) + 1, count,
                      Bytes(profile.begin() + static_cast<std::ptrdiff_t>(at),
                            profile.begin() + static_cast<std::ptrdiff_t>(at + n))});
  }
  return chunks;
}

Bytes WithIccChunks(std::span<const std::uint8_t> jpeg, const std::vector<IccChunk>& chunks) {
  Bytes segments;
  for (const IccChunk& c : chunks) {
    // The segment length counts its own 2 bytes and the 14 of the header (the name with its zero,
    // sequence number, count), but not the marker. A chunk of 65519 bytes thus reaches 65535, the
    // most that 16 bits hold.
    const std::size_t length = 2 + 14 + c.Data.size();
    segments.push_back(0xFF);
    segments.push_back(0xE2);
    segments.push_back(static_cast<std::uint8_t>(length >> 8));
    segments.push_back(static_cast<std::uint8_t>(length));
    for (char ch : {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E'})
      segments.push_back(static_cast<std::uint8_t>(ch));
    segments.push_back(0);
    segments.push_back(static_cast<std::uint8_t>(c.Seq));
    segments.push_back(static_cast<std::uint8_t>(c.Count));
    segments.insert(segments.end(), c.Data.begin(), c.Data.end());
  }
  Bytes out(jpeg.begin(), jpeg.end());
  // Skips the 2-byte start marker, which must stay first; `jpeg` therefore needs at least those 2
  // bytes.
  out.insert(out.begin() + 2, segments.begin(), segments.end());
  return out;
}

}  // namespace testsupport
