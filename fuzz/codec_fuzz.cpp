// libFuzzer target for the transport codec's decoder: whatever the bytes,
// CodecDecode returns (no crash, leak or bad access under ASan/UBSan), gives
// valid UTF-8, agrees with the steps applied one by one, and what it gives
// encodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "licensing/codec.h"
#include "licensing/codec_steps.h"
#include "base/text.h"

namespace {

// The decoder as the steps define it, without the shortcuts of CodecDecode16.
std::u16string StepByStepDecode(std::u16string_view t) {
  using namespace ls::codec;
  std::u16string s = ReverseText(t);
  for (int i = 0; i < LayerCount; ++i) {
    auto layer = DecodeLayer(s);
    if (!layer) return std::u16string();
    s = ReverseText(*layer);
  }
  return s;
}

bool InBmp(std::u16string_view s) {
  for (char16_t c : s)
    if (c >= 0xD800 && c <= 0xDFFF) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string text = ls::CodecDecode(input);
  if (!ls::IsValidUtf8(text)) __builtin_trap();

  const std::u16string wide = ls::Utf8ToUtf16(input);
  const std::u16string literal = StepByStepDecode(wide);
  if (ls::CodecDecode16(wide) != literal) __builtin_trap();
  if (ls::Utf16ToUtf8(literal) != text) __builtin_trap();

  // Anything that decodes (and is short and in the BMP) survives a round trip.
  if (!literal.empty() && literal.size() < 4096 && InBmp(literal) &&
      ls::CodecDecode16(ls::CodecEncode16(literal)) != literal)
    __builtin_trap();
  return 0;
}
