#include "pluginhost/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

using namespace std::literals;

namespace pluginhost {
namespace {

Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

std::string encode(const Bytes& b) {
  std::string out;
  AppendBase64(out, b);
  return out;
}

TEST(Base64, KnownVectorsBothWays) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {"\x00\x10\x83"sv, "ABCD"},
  };
  for (auto [plain, text] : cases) {
    EXPECT_EQ(encode(bytesOf(plain)), text);
    Bytes out{9, 9};
    ASSERT_FALSE(DecodeBase64(text, out)) << text;
    EXPECT_EQ(out, bytesOf(plain)) << text;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  Bytes all(256 * 3 + 2);
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  for (std::size_t n = 0; n <= all.size(); n += (n < 40 ? 1 : 37)) {
    Bytes in(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    Bytes out;
    ASSERT_FALSE(DecodeBase64(encode(in), out)) << n;
    EXPECT_EQ(out, in) << n;
  }
}

// The byte-at-a-time encoding of RFC 4648, against which the wide blocks are checked.
std::string referenceEncode(const Bytes& b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, b.size() - i);
    std::uint32_t v = std::uint32_t(b[i]) << 16;
    if (n > 1) v |= std::uint32_t(b[i + 1]) << 8;
    if (n > 2) v |= b[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Long inputs are encoded in wide blocks with a plain tail; every length around the block
// edges, and every byte value at every position of a block, must come out as the plain
// encoding, appended behind what the text held.
TEST(Base64, EncodingMatchesPlainEncoderAtEveryLength) {
  Bytes all(600);
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = static_cast<std::uint8_t>(i * 151 + i / 256);
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const Bytes in(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    std::string out = "head";
    AppendBase64(out, in);
    ASSERT_EQ(out, "head" + referenceEncode(in)) << n;
  }
  Bytes block(64, 0x5A);
  for (std::size_t pos = 0; pos < block.size(); ++pos) {
    for (int c = 0; c < 256; ++c) {
      Bytes in = block;
      in[pos] = static_cast<std::uint8_t>(c);
      ASSERT_EQ(encode(in), referenceEncode(in)) << "position " << pos << " byte " << c;
    }
  }
}

// A buffer with room for exactly the decoded bytes is filled in place: no reallocation, which
// would copy everything it already holds (a whole picture's content gathered so far).
TEST(Base64, AppendFitsExactlyReservedRoom) {
  Bytes all(300);
  for (std::size_t i = 0; i < all.size(); ++i)
    all[i] = static_cast<std::uint8_t>(i * 89 + 3);
  const Bytes prefix{1, 2, 3};
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const Bytes in(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
    Bytes out;
    out.reserve(prefix.size() + n);
    out = prefix;
    const std::uint8_t* room = out.data();
    ASSERT_FALSE(AppendDecodedBase64(encode(in), out)) << n;
    EXPECT_EQ(out.data(), room) << n;
    Bytes want = prefix;
    want.insert(want.end(), in.begin(), in.end());
    EXPECT_EQ(out, want) << n;
  }
}

TEST(Base64, LineBreaksAnywhereAreIgnored) {
  const std::string_view cases[] = {"Zm9v\nYmE=", "Zm9vYmE=\r\n",
                                    "\nZ\rm9vY\r\nmE=", "Zm9vYmE\n=\n"};
  for (auto text : cases) {
    Bytes out;
    ASSERT_FALSE(DecodeBase64(text, out)) << text;
    EXPECT_EQ(out, bytesOf("fooba")) << text;
  }
  Bytes out{1};
  ASSERT_FALSE(DecodeBase64("\r\n", out));
  EXPECT_TRUE(out.empty());
}

TEST(Base64, LeftoverBitsBeforePaddingAreIgnored) {
  Bytes out;
  ASSERT_FALSE(DecodeBase64("Zh==", out));
  EXPECT_EQ(out, bytesOf("f"));
}

TEST(Base64, MalformedTextFails) {
  const std::string_view cases[] = {
      "Zg",            // padding missing
      "Zg=",           // padding incomplete
      "Zm9vYmE",       // padding missing after full groups
      "Z===",          // padding too early
      "====",          //
      "Zg==Zg==",      // text after padding
      "Zm9v=",         // stray padding
      "Zg=a",          //
      "Zm-v",          // URL alphabet
      "Zm_v",          //
      "Zm9v Zm9v",     // blank
      "Zm9\tv",        // tab is not a line break
      "Zm9vYmFy\x80",  //
      std::string_view("Zm\0v", 4),
  };
  for (auto text : cases) {
    Bytes out;
    EXPECT_EQ(DecodeBase64(text, out), kBadBase64) << text;
  }
}

// A plain decoder of the same rules, one character at a time.
std::optional<Bytes> referenceDecode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  if (s.size() % 4 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t d = 0;
      if (s[i + k] == '=') {
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        ++pad;
      } else {
        d = kAlphabet.find(s[i + k]);
        if (pad > 0 || d == std::string_view::npos) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Long texts go through wide blocks; every byte value at positions inside, at the edges of
// and behind those blocks must be judged as the plain decoder judges it.
TEST(Base64, EveryByteAtEveryKindOfPositionMatchesPlainDecoder) {
  Bytes data(150);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 53 + 11);
  const std::string text = encode(data);  // 200 characters
  for (std::size_t pos :
       {0, 1, 5, 31, 32, 33, 63, 64, 100, 127, 128, 150, 167, 168, 195, 196, 197, 198, 199}) {
    for (int c = 0; c < 256; ++c) {
      std::string t = text;
      t[pos] = static_cast<char>(c);
      auto want = referenceDecode(t);
      Bytes got;
      base::Error err = DecodeBase64(t, got);
      ASSERT_EQ(!err, want.has_value()) << "position " << pos << " byte " << c;
      if (want) {
        ASSERT_EQ(got, *want) << "position " << pos << " byte " << c;
      }
    }
  }
}

TEST(Base64, LongTextWithLineBreaksEveryFewCharacters) {
  Bytes data(3000);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  const std::string text = encode(data);
  for (std::size_t every : {1, 7, 64, 76}) {
    std::string wrapped;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (i % every == 0) wrapped += (i / every) % 2 ? "\r\n" : "\n";
      wrapped.push_back(text[i]);
    }
    Bytes got;
    ASSERT_FALSE(DecodeBase64(wrapped, got)) << every;
    EXPECT_EQ(got, data) << every;
  }
}

// Appending decodes behind what the buffer holds, on the fast path, after a line break and on
// the wide blocks alike, and a failure leaves the buffer exactly as it was.
TEST(Base64, AppendKeepsWhatWasThereAndRestoresItOnFailure) {
  Bytes data(3000);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::string text = encode(data);
  const Bytes prefix{0xAA, 0xBB, 0xCC};
  for (std::string t : {text, "\n" + text, text.substr(0, 8), std::string()}) {
    Bytes out = prefix;
    ASSERT_FALSE(AppendDecodedBase64(t, out)) << t.size();
    Bytes want = prefix;
    Bytes plain;
    ASSERT_FALSE(DecodeBase64(t, plain));
    want.insert(want.end(), plain.begin(), plain.end());
    EXPECT_EQ(out, want) << t.size();
  }
  for (std::string t : {text.substr(0, text.size() - 1), "\n" + text + "A", text + "=",
                        text.substr(0, 2000) + "*" + text.substr(2001)}) {
    Bytes out = prefix;
    EXPECT_EQ(AppendDecodedBase64(t, out), kBadBase64) << t.size();
    EXPECT_EQ(out, prefix) << t.size();
  }
}

}  // namespace
}  // namespace pluginhost
