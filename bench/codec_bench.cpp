// The transport codec against the bare libbz2 work it is built on: decoding a
// typical licence request, encoding a typical reply. The bare variants run the
// same four streams through libbz2's one-shot calls, with no hex, reversal or
// UTF conversion, once with libbz2's default allocator (fresh work areas per
// stream) and once with work areas kept between streams as the codec does.
#include <benchmark/benchmark.h>
#include <bzlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "licensing/codec.h"
#include "licensing/codec_steps.h"

namespace {

using ls::codec::Compress;
using ls::codec::HexEncode;

// What each layer of an encoding compresses (its input bytes) and produces
// (its stream), outermost last.
struct Layers {
  std::vector<std::string> inputs;
  std::vector<std::string> streams;
  std::string encoded;
};

Layers Trace(const std::string& text) {
  Layers l;
  std::u16string wide = ls::codec::ReverseText(std::u16string(text.begin(), text.end()));
  std::string bytes(wide.begin(), wide.end());  // the texts here are ASCII
  for (int i = 0; i < ls::codec::LayerCount; ++i) {
    l.inputs.push_back(bytes);
    l.streams.push_back(Compress(bytes));
    bytes = HexEncode(l.streams.back());
    std::reverse(bytes.begin(), bytes.end());
  }
  l.encoded = bytes;
  if (l.encoded != ls::CodecEncode(text)) {
    std::fprintf(stderr, "codec_bench: layer trace does not match CodecEncode\n");
    std::abort();
  }
  return l;
}

const std::string kRequest = "WS-ACCOUNTING-07;j.doe;Kestrix Studio Pro";

std::string Reply() {
  return "Corvane Industries GmbH;" + ls::CodecEncode("KX7Q-29HD-LM4P-0ZTA-83RW") + ";" +
         ls::CodecEncode("2031-12-31;seats=25;features=export,print,cloud");
}

// A minimal allocator that keeps what libbz2 frees for its next stream.
struct KeptAreas {
  struct Area {
    void* p;
    size_t n;
    bool used;
  };
  std::vector<Area> areas;
  ~KeptAreas() {
    for (auto& a : areas) std::free(a.p);
  }
  static void* Alloc(void* self, int items, int size) {
    auto& k = *static_cast<KeptAreas*>(self);
    const size_t n = static_cast<size_t>(items) * static_cast<size_t>(size);
    for (auto& a : k.areas)
      if (!a.used && a.n == n) {
        a.used = true;
        return a.p;
      }
    void* p = std::malloc(n);
    k.areas.push_back({p, n, true});
    return p;
  }
  static void Free(void* self, void* p) {
    for (auto& a : static_cast<KeptAreas*>(self)->areas)
      if (a.p == p) a.used = false;
  }
};

void BareCompress(const std::string& in, std::string& out, KeptAreas* kept) {
  bz_stream s{};
  if (kept) {
    s.bzalloc = &KeptAreas::Alloc;
    s.bzfree = &KeptAreas::Free;
    s.opaque = kept;
  }
  BZ2_bzCompressInit(&s, 5, 0, 0);
  s.next_in = const_cast<char*>(in.data());
  s.avail_in = static_cast<unsigned>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<unsigned>(out.size());
  while (BZ2_bzCompress(&s, BZ_FINISH) == BZ_FINISH_OK) {
  }
  BZ2_bzCompressEnd(&s);
}

void BareDecompress(const std::string& in, std::string& out, KeptAreas* kept) {
  bz_stream s{};
  if (kept) {
    s.bzalloc = &KeptAreas::Alloc;
    s.bzfree = &KeptAreas::Free;
    s.opaque = kept;
  }
  BZ2_bzDecompressInit(&s, 0, 0);
  s.next_in = const_cast<char*>(in.data());
  s.avail_in = static_cast<unsigned>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<unsigned>(out.size());
  while (BZ2_bzDecompress(&s) == BZ_OK && s.avail_in > 0) {
  }
  BZ2_bzDecompressEnd(&s);
}

// ---------------------------------------------------------------------------

void BM_CodecDecodeRequest(benchmark::State& state) {
  const std::string encoded = ls::CodecEncode(kRequest);
  for (auto _ : state) {
    std::string text = ls::CodecDecode(encoded);
    benchmark::DoNotOptimize(text);
  }
  if (ls::CodecDecode(encoded) != kRequest) state.SkipWithError("decoding is wrong");
  state.counters["encoded_chars"] = static_cast<double>(encoded.size());
}

void BareDecodeRequest(benchmark::State& state, bool keep) {
  const Layers l = Trace(kRequest);
  std::vector<std::string> outs;
  for (const auto& in : l.inputs) outs.emplace_back(in.size(), '\0');
  KeptAreas kept;
  for (auto _ : state) {
    for (int i = ls::codec::LayerCount - 1; i >= 0; --i)
      BareDecompress(l.streams[i], outs[i], keep ? &kept : nullptr);
    benchmark::DoNotOptimize(outs.data());
  }
  for (size_t i = 0; i < outs.size(); ++i)
    if (outs[i] != l.inputs[i]) state.SkipWithError("bare decompression is wrong");
}
void BM_Bz2DecompressRequestLayers(benchmark::State& state) { BareDecodeRequest(state, false); }
void BM_Bz2DecompressRequestLayersKeptAreas(benchmark::State& state) {
  BareDecodeRequest(state, true);
}

void BM_CodecEncodeReply(benchmark::State& state) {
  const std::string reply = Reply();
  for (auto _ : state) {
    std::string encoded = ls::CodecEncode(reply);
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["text_chars"] = static_cast<double>(reply.size());
  state.counters["encoded_chars"] = static_cast<double>(ls::CodecEncode(reply).size());
}

void BareEncodeReply(benchmark::State& state, bool keep) {
  const Layers l = Trace(Reply());
  std::vector<std::string> outs;
  for (const auto& in : l.inputs) outs.emplace_back(in.size() + in.size() / 100 + 600, '\0');
  KeptAreas kept;
  for (auto _ : state) {
    for (int i = 0; i < ls::codec::LayerCount; ++i)
      BareCompress(l.inputs[i], outs[i], keep ? &kept : nullptr);
    benchmark::DoNotOptimize(outs.data());
  }
  for (size_t i = 0; i < outs.size(); ++i)
    if (outs[i].compare(0, l.streams[i].size(), l.streams[i]) != 0)
      state.SkipWithError("bare compression is wrong");
}
void BM_Bz2CompressReplyLayers(benchmark::State& state) { BareEncodeReply(state, false); }
void BM_Bz2CompressReplyLayersKeptAreas(benchmark::State& state) { BareEncodeReply(state, true); }

// ---------------------------------------------------------------------------
// The most expensive licence requests that can be built against the bounded
// decoder: what a request costs the server before it is refused.

// One layer over given bytes, with libbz2's largest blocks (the codec's
// Compress may choose smaller ones; a client may choose any).
std::string LayerOver(const std::string& bytes) {
  std::string stream(bytes.size() + bytes.size() / 100 + 600, '\0');
  unsigned n = static_cast<unsigned>(stream.size());
  if (BZ2_bzBuffToBuffCompress(stream.data(), &n, const_cast<char*>(bytes.data()),
                               static_cast<unsigned>(bytes.size()), 9, 0, 30) != BZ_OK)
    std::abort();
  stream.resize(n);
  std::string text = HexEncode(stream);
  std::reverse(text.begin(), text.end());
  return text;
}

// Three layers over `inner`, the text that the innermost layer holds.
std::string Wrap(std::string inner) {
  for (int i = 1; i < ls::codec::LayerCount; ++i) inner = LayerOver(inner);
  return inner;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

// The innermost layer is one block of 900,000 symbols that expands past the
// 64 KiB a request may use: the whole block is decoded before the limit
// is seen.
std::string HugeInnerBlock() { return Wrap(LayerOver(std::string(40u << 20, 'A'))); }

// Every layer as long as the next one reads: random bytes innermost, so that
// no layer compresses well; the size is the largest whose outermost layer
// still fits in the 81,920 digits of a request.
std::string FullLayers() {
  size_t lo = 1000, hi = 60000;
  while (lo + 1 < hi) {
    const size_t mid = (lo + hi) / 2;
    if (Wrap(LayerOver(RandomBytes(mid, 7))).size() <= 2 * ls::codec::LayerByteLimit)
      lo = mid;
    else
      hi = mid;
  }
  return Wrap(LayerOver(RandomBytes(lo, 7)));
}

// Full outer layers, the last one of which holds a huge block.
std::string FullLayersHugeInnerBlock() {
  const std::string inner = LayerOver(std::string(40u << 20, 'A'));
  // Random filler before the digits (the scan reads them from the end) up
  // to the 81,920 bytes an outer layer may expand to.
  size_t lo = 0, hi = 2 * ls::codec::LayerByteLimit - inner.size();
  while (lo + 1 < hi) {
    const size_t mid = (lo + hi) / 2;
    std::string padded = inner + RandomBytes(mid, 11);
    if (Wrap(padded).size() <= 2 * ls::codec::LayerByteLimit) lo = mid; else hi = mid;
  }
  return Wrap(inner + RandomBytes(lo, 11));
}

void DecodeAttack(benchmark::State& state, const std::string& encoded) {
  constexpr size_t kRequestTextLimit = 64 * 1024;  // as the endpoint reads it
  for (auto _ : state) {
    std::string text = ls::CodecDecode(encoded, kRequestTextLimit);
    benchmark::DoNotOptimize(text);
  }
  state.counters["encoded_chars"] = static_cast<double>(encoded.size());
}
void BM_AttackHugeInnerBlock(benchmark::State& state) { DecodeAttack(state, HugeInnerBlock()); }
void BM_AttackFullLayers(benchmark::State& state) { DecodeAttack(state, FullLayers()); }
void BM_AttackFullLayersHugeInnerBlock(benchmark::State& state) {
  DecodeAttack(state, FullLayersHugeInnerBlock());
}

BENCHMARK(BM_CodecDecodeRequest);
BENCHMARK(BM_Bz2DecompressRequestLayers);
BENCHMARK(BM_Bz2DecompressRequestLayersKeptAreas);
BENCHMARK(BM_CodecEncodeReply);
BENCHMARK(BM_Bz2CompressReplyLayers);
BENCHMARK(BM_Bz2CompressReplyLayersKeptAreas);
BENCHMARK(BM_AttackHugeInnerBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttackFullLayers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AttackFullLayersHugeInnerBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
