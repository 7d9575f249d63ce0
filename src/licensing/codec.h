#pragma once
// The transport codec: a keyless, reversible text <-> lower-case hex
// transformation (UTF-8, bzip2 level 5, hex, reversal; four layers). Client
// installations speak it, so the output must stay byte-identical.
#include <string>
#include <string_view>

namespace ls {

// Text in and out is UTF-8. Encoding never fails but for exhausted memory.
std::string CodecEncode(std::string_view text);
// Never fails: any input that does not decode gives the empty text.
std::string CodecDecode(std::string_view encoded);
// The same for a caller that can use no more than maxBytes of decoded text
// (a request): a longer one decodes to the empty text, at the cost of
// decompressing no more than that.
std::string CodecDecode(std::string_view encoded, size_t maxBytes);

// The same over UTF-16 code units, as the wire format defines it.
std::u16string CodecEncode16(std::u16string_view text);
std::u16string CodecDecode16(std::u16string_view encoded);

}  // namespace ls
