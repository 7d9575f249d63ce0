#pragma once
// The steps the transport codec is built from. Nothing outside the codec calls
// them; they are declared here so the tests can check every layer on its own.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ls::codec {

// Applications of EncodeLayer / DecodeLayer per call.
inline constexpr int LayerCount = 4;
// bzip2 block size (x 100,000 bytes) of every stream we write.
inline constexpr int BlockSize = 5;
// Most bytes DecodeLayer takes from one layer text (twice as many digits).
inline constexpr size_t LayerByteLimit = 40960;
// Bytes are fed to the compressor and taken from the decompressor in chunks
// of this size.
inline constexpr size_t CopyChunkSize = 131072;
// Most bytes the innermost decoded layer may produce. A few kilobytes of
// bzip2 can expand to gigabytes; beyond this a layer counts as out of memory
// and the decoding yields the empty text. No text we store or send comes
// near it: a licence key arrives in a request body of at most 1 MiB.
inline constexpr size_t LayerOutputLimit = size_t{1} << 20;
// Most bytes an outer layer may produce: the next layer reads no more than
// LayerByteLimit bytes, two digits each, and a layer text holds nothing but
// digits. Without this bound a short request could make every layer expand
// to LayerOutputLimit, only for the next layer's scan to stop at the end.
inline constexpr size_t InnerLayerOutputLimit = 2 * LayerByteLimit;

// The code units of t in the opposite order (surrogate pairs are split).
std::u16string ReverseText(std::u16string_view t);

// Two lower-case hex digits per byte, the high four bits first.
std::string HexEncode(std::string_view bytes);

// Reads hex digits (either case; blanks, tabs, CR and LF skipped) from 8-bit
// characters, writing at most limit bytes. Any other character ends the scan;
// an odd last digit becomes one more byte holding it in its high four bits.
std::string HexDecode(std::string_view chars, size_t limit);

// One bzip2 stream at block size 5 of the bytes (never empty: no bytes give
// the 14-byte empty stream). Throws std::bad_alloc when memory runs out.
std::string Compress(std::string_view bytes);

// Decompresses one bzip2 stream of any block size. False when the bytes are
// not a stream, the stream is damaged, bytes follow its end, or the output
// would exceed limit. A stream that ends early gives what its completed
// blocks produced.
bool Decompress(std::string_view bytes, std::string& out, size_t limit = LayerOutputLimit);

// UTF-8 (unpaired surrogates as U+FFFD), one bzip2 stream, hex.
std::u16string EncodeLayer(std::u16string_view t);

// The inverse of EncodeLayer; nullopt when the layer does not decode (not a
// stream, damaged, trailing bytes, output not UTF-8). A layer without digits
// gives the empty text.
std::optional<std::u16string> DecodeLayer(std::u16string_view t);

}  // namespace ls::codec
