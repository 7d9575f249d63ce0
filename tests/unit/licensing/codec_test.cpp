// The transport codec: known vectors of the wire format, every layer on its
// own, round trips, and how damaged or decorated encoded texts decode.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "licensing/codec.h"
#include "licensing/codec_steps.h"
#include "base/text.h"

namespace ls::codec {
namespace {

constexpr char kSuffix[] = "9535629514135386a524";

std::string Utf8(std::u16string_view s) { return Utf16ToUtf8(s); }
std::u16string Utf16(std::string_view s) { return Utf8ToUtf16(s); }
std::u16string Ascii16(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// The codec composed literally from its steps, the way the wire format is
// defined; CodecEncode16/CodecDecode16 take shortcuts and must agree with it.
std::u16string LiteralEncode(std::u16string_view t) {
  std::u16string s = ReverseText(t);
  for (int i = 0; i < LayerCount; ++i) s = ReverseText(EncodeLayer(s));
  return s;
}
std::u16string LiteralDecode(std::u16string_view t) {
  std::u16string s = ReverseText(t);
  for (int i = 0; i < LayerCount; ++i) {
    auto layer = DecodeLayer(s);
    if (!layer) return std::u16string();
    s = ReverseText(*layer);
  }
  return s;
}

// An encoded text whose innermost layer holds the given bytes as they stand
// (reversed already), to reach what CodecEncode itself never writes.
std::string EncodeRawInner(std::string bytes) {
  for (int i = 0; i < LayerCount; ++i) {
    bytes = HexEncode(Compress(bytes));
    std::reverse(bytes.begin(), bytes.end());
  }
  return bytes;
}

// Deterministic text that bzip2 cannot shrink much (64 ASCII symbols).
std::string RandomAscii(size_t n, unsigned seed) {
  static constexpr char kAlphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/";
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = kAlphabet[rng() % 64];
  return s;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// libbz2's own one-shot compressor, as a reference for Compress.
std::string BuffToBuff(const std::string& in, int block_size) {
  std::string out(in.size() + in.size() / 100 + 600, '\0');
  unsigned len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(in.data()),
                                     static_cast<unsigned>(in.size()), block_size, 0, 0),
            BZ_OK);
  out.resize(len);
  return out;
}

// ---------------------------------------------------------------------------
// Known vectors

TEST(CodecVectors, AbcAndEmptyHaveTheirLengthsAndSuffix) {
  const std::string abc = CodecEncode("abc");
  const std::string empty = CodecEncode("");
  EXPECT_EQ(abc.size(), 396u);
  EXPECT_EQ(empty.size(), 328u);
  for (const std::string& e : {abc, empty}) {
    ASSERT_GE(e.size(), sizeof kSuffix - 1);
    EXPECT_EQ(e.substr(e.size() - (sizeof kSuffix - 1)), kSuffix);
    EXPECT_EQ(e.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

struct LayerSizes {
  const char* name;
  std::u16string text;
  std::vector<size_t> stream_bytes;
};

// Test names and failure messages show the case by its name.
void PrintTo(const LayerSizes& c, std::ostream* os) { *os << c.name; }

class CodecLayerSizes : public ::testing::TestWithParam<LayerSizes> {};

TEST_P(CodecLayerSizes, EachLayerIsOneStreamOfTheKnownSize) {
  const auto& p = GetParam();
  std::u16string s = ReverseText(p.text);
  for (size_t i = 0; i < p.stream_bytes.size(); ++i) {
    const std::u16string layer = EncodeLayer(s);
    EXPECT_EQ(layer.size(), 2 * p.stream_bytes[i]) << "layer " << i + 1;
    // Every layer is one stream with the header "BZh5", in hex.
    EXPECT_EQ(layer.substr(0, 8), u"425a6835") << "layer " << i + 1;
    s = ReverseText(layer);
  }
  EXPECT_EQ(s, CodecEncode16(p.text));
  EXPECT_EQ(Utf8(s), CodecEncode(Utf8(p.text)));
}

INSTANTIATE_TEST_SUITE_P(
    Known, CodecLayerSizes,
    ::testing::Values(LayerSizes{"abc", u"abc", {38, 86, 137, 198}},
                      LayerSizes{"empty", u"", {14, 57, 106, 164}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodecVectors, EmptyTextGivesTheFourteenByteEmptyStream) {
  EXPECT_EQ(HexEncode(Compress("")), "425a683517724538509000000000");
}

TEST(CodecVectors, SameInputSameOutputWhateverRanBefore) {
  // The work areas are reused between calls; their old content must not leak
  // into a stream.
  const std::string first = CodecEncode("computer;user;product");
  std::string out;
  ASSERT_TRUE(Decompress(Compress(RandomBytes(600000, 7)), out));  // two full blocks
  CodecDecode(CodecEncode(RandomAscii(30000, 8)));
  EXPECT_EQ(CodecEncode("computer;user;product"), first);
  EXPECT_EQ(Compress("abc"), BuffToBuff("abc", 5));
}

// ---------------------------------------------------------------------------
// Steps

TEST(CodecSteps, ReverseTextSplitsSurrogatePairs) {
  EXPECT_EQ(ReverseText(u""), u"");
  EXPECT_EQ(ReverseText(u"abc"), u"cba");
  EXPECT_EQ(ReverseText(u"a\U0001F600"), std::u16string(u"\xDE00\xD83D" u"a"));
}

TEST(CodecSteps, HexEncodeWritesLowerCaseHighDigitFirst) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xf0\xff\x5a", 5)), "000ff0ff5a");
}

struct HexCase {
  const char* name;
  std::string chars;
  size_t limit;
  std::string bytes;
};

// Test names and failure messages show the case by its name.
void PrintTo(const HexCase& c, std::ostream* os) { *os << c.name; }

class CodecHexDecode : public ::testing::TestWithParam<HexCase> {};

TEST_P(CodecHexDecode, Decodes) {
  const auto& p = GetParam();
  EXPECT_EQ(HexEncode(HexDecode(p.chars, p.limit)), HexEncode(p.bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CodecHexDecode,
    ::testing::Values(
        HexCase{"empty", "", 10, ""},
        HexCase{"pairs", "00ff5a", 10, std::string("\x00\xff\x5a", 3)},
        HexCase{"either_case", "aBcD", 10, "\xab\xcd"},
        HexCase{"blanks_anywhere", " a\tb\r\nc d ", 10, "\xab\xcd"},
        HexCase{"only_blanks", " \t\r\n", 10, ""},
        // An odd last digit: itself in the high four bits, not what is pending.
        HexCase{"odd_digit", "abc", 10, "\xab\xc0"},
        HexCase{"single_digit", "7", 10, "\x70"},
        HexCase{"stops_at_other", "ab?cd", 10, "\xab"},
        HexCase{"stops_at_g", "abgcd", 10, "\xab"},
        HexCase{"stops_at_upper_g", "abGcd", 10, "\xab"},
        HexCase{"stops_after_odd", "agcd", 10, "\xa0"},
        HexCase{"stops_at_nul", std::string("ab\0cd", 5), 10, "\xab"},
        HexCase{"stops_at_8bit", "ab\xe9" "cd", 10, "\xab"},
        HexCase{"limit_reached", "abcdef", 2, "\xab\xcd"},
        HexCase{"odd_at_limit", "abcde", 2, "\xab\xcd"},
        HexCase{"odd_below_limit", "abcde", 3, "\xab\xcd\xe0"},
        HexCase{"zero_limit", "abcd", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodecSteps, CompressMatchesLibbz2OneShotAtChunkBoundaries) {
  // Bytes go in 131072-byte chunks; the stream must be the one libbz2 makes
  // from the whole buffer at once.
  for (size_t n : {size_t{0}, size_t{3}, CopyChunkSize - 1, CopyChunkSize, CopyChunkSize + 1,
                   2 * CopyChunkSize, size_t{500001}}) {
    const std::string in = RandomBytes(n, static_cast<unsigned>(n));
    const std::string stream = Compress(in);
    EXPECT_EQ(stream, BuffToBuff(in, 5)) << n;
    std::string out;
    ASSERT_TRUE(Decompress(stream, out)) << n;
    EXPECT_EQ(out, in) << n;
  }
}

TEST(CodecSteps, DecompressAcceptsEveryBlockSize) {
  const std::string in = RandomAscii(1000, 3) + std::string(300000, 'z');
  for (int block_size : {1, 5, 9}) {
    std::string out;
    ASSERT_TRUE(Decompress(BuffToBuff(in, block_size), out)) << block_size;
    EXPECT_EQ(out, in);
  }
}

TEST(CodecSteps, DecompressRefusesWhatIsNoSingleIntactStream) {
  const std::string stream = Compress(RandomAscii(2000, 4));
  std::string damaged = stream;
  damaged[damaged.size() / 2] ^= 0x10;
  std::string bad_magic = stream;
  bad_magic[0] = 'C';
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not_bzip2", "hello world"},
      {"bad_magic", bad_magic},
      {"damaged", damaged},
      {"trailing_byte", stream + '\0'},
      {"two_streams", stream + Compress("x")},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_FALSE(Decompress(c.bytes, out)) << c.name;
  }
}

TEST(CodecSteps, DecompressOfCutStreamGivesTheCompletedBlocks) {
  std::string out;
  // Cut inside the only block: nothing, and no failure.
  const std::string one_block = Compress(RandomAscii(5000, 5));
  ASSERT_TRUE(Decompress(one_block.substr(0, one_block.size() / 2), out));
  EXPECT_EQ(out, "");
  ASSERT_TRUE(Decompress("B", out));
  EXPECT_EQ(out, "");
  // Three blocks of 100k, cut inside the third: the first two come out whole.
  const std::string in = RandomBytes(250000, 6);
  const std::string three_blocks = BuffToBuff(in, 1);
  ASSERT_TRUE(Decompress(three_blocks.substr(0, three_blocks.size() - 20000), out));
  EXPECT_GT(out.size(), 100000u);
  EXPECT_LT(out.size(), in.size());
  EXPECT_EQ(out, in.substr(0, out.size()));
}

TEST(CodecSteps, DecompressStopsAtTheOutputLimit) {
  // A few hundred bytes of stream that would expand without bound.
  std::string out;
  EXPECT_TRUE(Decompress(Compress(std::string(LayerOutputLimit, 'a')), out));
  EXPECT_EQ(out.size(), LayerOutputLimit);
  EXPECT_FALSE(Decompress(Compress(std::string(LayerOutputLimit + 1, 'a')), out));
}

TEST(CodecSteps, DecodeLayerResults) {
  // No digit: the empty text, which is no failure.
  EXPECT_EQ(DecodeLayer(u""), std::u16string());
  EXPECT_EQ(DecodeLayer(u"  \r\n"), std::u16string());
  EXPECT_EQ(DecodeLayer(u"xyz"), std::u16string());
  // Not a stream, and an output that is not UTF-8: failures.
  EXPECT_EQ(DecodeLayer(u"00112233"), std::nullopt);
  EXPECT_EQ(DecodeLayer(Ascii16(HexEncode(Compress("ok\xff")))), std::nullopt);
  // A character outside ASCII ends the scan like "?" (the digits after it
  // would otherwise complete the stream).
  const std::u16string layer = EncodeLayer(u"h\u00e9llo");
  EXPECT_EQ(DecodeLayer(layer), u"h\u00e9llo");
  EXPECT_EQ(DecodeLayer(layer.substr(0, 10) + u"\uff10" + layer.substr(10)), std::u16string());
  // A byte-order mark stays.
  EXPECT_EQ(DecodeLayer(EncodeLayer(u"\ufeffa")), u"\ufeffa");
}

// ---------------------------------------------------------------------------
// Round trips

struct RoundTrip {
  const char* name;
  std::u16string text;
};

// Test names and failure messages show the case by its name.
void PrintTo(const RoundTrip& c, std::ostream* os) { *os << c.name; }

class CodecRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(CodecRoundTrip, DecodeOfEncodeGivesTheText) {
  const std::u16string& t = GetParam().text;
  const std::u16string encoded = CodecEncode16(t);
  EXPECT_EQ(encoded, LiteralEncode(t));
  EXPECT_EQ(CodecDecode16(encoded), t);
  EXPECT_EQ(LiteralDecode(encoded), t);
  EXPECT_EQ(CodecDecode(CodecEncode(Utf8(t))), Utf8(t));
}

INSTANTIATE_TEST_SUITE_P(
    Bmp, CodecRoundTrip,
    ::testing::Values(
        RoundTrip{"empty", u""}, RoundTrip{"one_char", u"x"},
        RoundTrip{"request", u"WS-0042;jdoe;Kestrix Studio"},
        RoundTrip{"reply", u"Corvane GmbH;K3Y-ABCD-EFGH;c0ntr0l"},
        RoundTrip{"latin", u"\u00c4rger \u00fcber \u00df und \u20ac"},
        RoundTrip{"cjk_and_symbols", u"\u65e5\u672c\u8a9e \u2603 \uffff \ufffd"},
        RoundTrip{"byte_order_marks", u"\ufeffabc\ufeff"},
        RoundTrip{"controls_and_nul", std::u16string(u"a\0b\r\n\tc\x7f", 8)},
        RoundTrip{"line_breaks", u"line one\nline two\r\n"},
        RoundTrip{"long_repetitive", std::u16string(200000, u'\u00e9')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodecRoundTrips, Utf8ExactMultiplesOfTheChunkSize) {
  for (size_t n : {CopyChunkSize, 2 * CopyChunkSize}) {
    // Two-byte characters, so the UTF-8 size is the multiple, not the length;
    // repetitive, so the encoded text stays within the decoding limit.
    std::u16string t;
    const std::u16string phrase = u"Lizenzschlüssel äöü Šš ";
    while (t.size() < n / 2) t += static_cast<char16_t>(0x100 + phrase[t.size() % phrase.size()] % 0x100);
    const std::string utf8 = Utf8(t);
    ASSERT_EQ(utf8.size(), n);
    // The first layer is the stream of the whole UTF-8 at once.
    EXPECT_TRUE(EncodeLayer(ReverseText(t)) ==
                Ascii16(HexEncode(BuffToBuff(Utf8(ReverseText(t)), BlockSize))));
    const std::u16string encoded = CodecEncode16(t);
    EXPECT_TRUE(encoded == LiteralEncode(t));
    EXPECT_TRUE(CodecDecode16(encoded) == t) << n;
    EXPECT_TRUE(CodecDecode(CodecEncode(utf8)) == utf8) << n;
  }
}

TEST(CodecRoundTrips, OutsideTheBmpComesBackAsReplacementCharacters) {
  EXPECT_EQ(CodecDecode16(CodecEncode16(u"a\U0001F600b")), u"a\ufffd\ufffdb");
  EXPECT_EQ(CodecDecode(CodecEncode("a\xF0\x9F\x98\x80" "b")), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  // Two in a row: after reversal the inner two code units pair up again.
  const std::u16string two = u"a\U0001F600\U0001F601b";
  const std::u16string back = CodecDecode16(CodecEncode16(two));
  EXPECT_EQ(back, LiteralDecode(LiteralEncode(two)));
  EXPECT_EQ(back, std::u16string(u"a\ufffd\xDE00\xD83D\ufffd" u"b"));
}

// Threads that end and new ones that start: the codec's work areas outlive
// the threads that used them (on Windows, state kept per thread was freed
// wrongly at a thread's exit and crashed the process now and then).
TEST(CodecRoundTrips, ConcurrentCallsOnManyThreads) {
  const std::string abc = CodecEncode("abc");
  constexpr int kRounds = 16;
  constexpr int kThreads = 4;
  std::vector<int> failures(kThreads, 0);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          const std::string text = "round " + std::to_string(round) + " thread " + std::to_string(t) +
                                   " call " + std::to_string(i);
          if (CodecDecode(CodecEncode(text)) != text || CodecEncode("abc") != abc) ++failures[t];
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// ---------------------------------------------------------------------------
// Decoding decorated and damaged texts

struct DecodeCase {
  const char* name;
  std::string encoded;
  std::string text;
};

// Test names and failure messages show the case by its name.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class CodecDecodeCases : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(CodecDecodeCases, Decodes) {
  const auto& p = GetParam();
  EXPECT_EQ(CodecDecode(p.encoded), p.text);
  const std::u16string wide = Utf16(p.encoded);
  EXPECT_EQ(Utf8(CodecDecode16(wide)), p.text);
  EXPECT_EQ(Utf8(LiteralDecode(wide)), p.text);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Spread(const std::string& s) {
  static const char* kBlanks[] = {" ", "\t", "\r\n", "\n", "  "};
  std::string out = "\r\n ";
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (i % 7 == 3) out += kBlanks[i % 5];
  }
  return out + " \n";
}

const std::string kAbc = CodecEncode("abc");

INSTANTIATE_TEST_SUITE_P(
    Table, CodecDecodeCases,
    ::testing::Values(
        DecodeCase{"plain", kAbc, "abc"},
        DecodeCase{"empty", "", ""},
        DecodeCase{"blanks_only", " \t\r\n \n", ""},
        DecodeCase{"upper_case", Upper(kAbc), "abc"},
        DecodeCase{"blanks_anywhere", Spread(kAbc), "abc"},
        DecodeCase{"stray_char_at_start", "q" + kAbc, "abc"},
        DecodeCase{"stray_non_ascii_at_start", "\xC3\xA9" + kAbc, "abc"},
        DecodeCase{"stray_char_at_end", kAbc + "q", ""},
        DecodeCase{"stray_non_ascii_at_end", kAbc + "\xE2\x82\xAC", ""},
        DecodeCase{"one_extra_digit_at_start", "0" + kAbc, ""},
        DecodeCase{"two_extra_digits_at_start", "00" + kAbc, ""},
        DecodeCase{"char_in_the_middle", kAbc.substr(0, 200) + "-" + kAbc.substr(200), ""},
        DecodeCase{"first_digit_lost", kAbc.substr(1), ""},
        DecodeCase{"cut_short", kAbc.substr(100), ""},
        DecodeCase{"not_encoded", "hello", ""},
        DecodeCase{"inner_not_utf8", EncodeRawInner("cba\xff"), ""},
        DecodeCase{"inner_encoded_surrogate", EncodeRawInner("\xED\xA0\x80"), ""},
        DecodeCase{"inner_overlong", EncodeRawInner("\xC0\xAF"), ""},
        DecodeCase{"inner_byte_order_mark_kept", EncodeRawInner("cba\xEF\xBB\xBF"),
                   "\xEF\xBB\xBF" "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CodecDecodeLimits, EncodedTextsUpTo81920DigitsDecode) {
  // Prefixes of one incompressible text whose encodings land just around the
  // limit (found once; the wire format fixes these sizes).
  const std::string base = RandomAscii(51200, 12345);
  const struct {
    size_t length;
    size_t encoded_size;
    bool decodes;
  } cases[] = {
      {51084, 81918, true},
      {51073, 81920, true},
      // Two bytes over: only the end-of-stream marker is cut, the one block
      // is complete, and a cut stream gives its completed blocks.
      {51040, 81924, true},
      // Further over, the cut falls inside the block: nothing comes out.
      {51199, 81982, false},
  };
  for (const auto& c : cases) {
    const std::string text = base.substr(0, c.length);
    const std::string encoded = CodecEncode(text);
    ASSERT_EQ(encoded.size(), c.encoded_size) << c.length;
    EXPECT_TRUE(CodecDecode(encoded) == (c.decodes ? text : "")) << c.length;
    // Blanks do not count towards the limit.
    EXPECT_TRUE(CodecDecode(Spread(encoded)) == (c.decodes ? text : "")) << c.length;
  }
}

TEST(CodecDecodeLimits, HugeInnermostLayerDecodesToEmpty) {
  // A tiny encoded text whose innermost layer would fill gigabytes must not
  // take the process down; past the limit it counts as out of memory (the
  // limit itself is checked on Decompress).
  const std::string encoded = CodecEncode(std::string(LayerOutputLimit + 1, 'a'));
  EXPECT_LT(encoded.size(), 2000u);
  EXPECT_EQ(CodecDecode(encoded), "");
}

// An encoded text built the way a hostile client can: in front of each
// layer text (outermost first in pads) stand pad characters that stop the
// scan of that layer, so a layer decompresses to far more than the next one
// reads. The innermost layer holds inner as it stands.
std::string EncodePadded(std::string inner, const std::vector<size_t>& pads) {
  for (int i = LayerCount - 1; i >= 0; --i) {
    if (i + 1 < LayerCount) inner.insert(0, pads[static_cast<size_t>(i)], 'x');
    inner = HexEncode(Compress(inner));
    std::reverse(inner.begin(), inner.end());
  }
  return inner;
}

TEST(CodecDecodeLimits, OuterLayersMayHoldNoMoreThanTheNextLayerReads) {
  // "cba" reversed is "abc". The outermost layer may decompress to at most
  // the 81,920 digits the next layer reads; one character more and the text
  // is refused before that layer is decompressed any further.
  const std::string inner = "cba";
  std::string plain = inner;  // what the outermost layer decompresses to
  for (int i = 0; i < LayerCount - 1; ++i) plain = HexEncode(Compress(plain));
  const size_t room = InnerLayerOutputLimit - plain.size();
  EXPECT_EQ(CodecDecode(EncodePadded(inner, {room, 0, 0})), "abc");
  EXPECT_EQ(CodecDecode(EncodePadded(inner, {room + 1, 0, 0})), "");
  for (size_t layer = 0; layer + 1 < LayerCount; ++layer) {
    std::vector<size_t> pads(LayerCount - 1, 0);
    // Padding the next layer never reads is harmless while it is small...
    pads[layer] = 10000;
    EXPECT_EQ(CodecDecode(EncodePadded(inner, pads)), "abc") << layer;
    // ...and the 16 MiB of a hostile request are refused at any layer.
    pads[layer] = size_t{16} << 20;
    EXPECT_EQ(CodecDecode(EncodePadded(inner, pads)), "") << layer;
  }
}

TEST(CodecDecodeLimits, ACallerMayBoundTheDecodedText) {
  const std::string text(5000, 'a');
  const std::string encoded = CodecEncode(text);
  EXPECT_EQ(CodecDecode(encoded, 5000), text);
  EXPECT_EQ(CodecDecode(encoded, 4999), "");
  EXPECT_EQ(CodecDecode(encoded), text);
}

TEST(CodecDecodeLimits, ShortcutAgreesWithTheLiteralStepsOnDamagedTexts) {
  // Random damage to a few encodings; whatever comes out, the fast path and
  // the step-by-step definition must give the same.
  std::mt19937 rng(99);
  const std::string alphabet = "0123456789abcdefABCDEFxq \t\r\n";
  for (const char* text : {"abc", "", "WS-0042;jdoe;Kestrix Studio"}) {
    const std::string encoded = CodecEncode(text);
    for (int i = 0; i < 60; ++i) {
      std::string s = encoded;
      const size_t pos = rng() % (s.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: s.insert(pos, 1, c); break;
        case 1: if (pos < s.size()) s[pos] = c; break;
        default: s.erase(pos, rng() % 4); break;
      }
      EXPECT_EQ(Utf16(CodecDecode(s)), LiteralDecode(Utf16(s))) << s;
    }
  }
}

}  // namespace
}  // namespace ls::codec
