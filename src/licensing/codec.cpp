#include "licensing/codec.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "licensing/codec_steps.h"
#include "base/text.h"

namespace ls {
namespace codec {
namespace {

// libbz2 asks for the same few large work areas for every stream (about
// 4.3 MB per compressor and 2 MB per decompressor at block size 5). An
// arena keeps the ones it gave out and hands them out again, so the four
// layers of a call, and the calls after it, skip the allocation and the page
// faults of fresh memory. libbz2 never relies on the content of what it is given.
class WorkArena {
 public:
  WorkArena() = default;
  WorkArena(const WorkArena&) = delete;
  WorkArena& operator=(const WorkArena&) = delete;
  ~WorkArena() {
    for (size_t i = 0; i < count_; ++i) std::free(blocks_[i].p);
  }

  static void* Alloc(void* opaque, int items, int size) {
    if (items <= 0 || size <= 0) return nullptr;
    return static_cast<WorkArena*>(opaque)->Take(static_cast<size_t>(items) * static_cast<size_t>(size));
  }
  static void Free(void* opaque, void* p) { static_cast<WorkArena*>(opaque)->Give(p); }

  // The decompressor's output chunk, reused like the work areas.
  char* Chunk() {
    if (!chunk_) chunk_ = std::make_unique<char[]>(CopyChunkSize);
    return chunk_.get();
  }

 private:
  struct Block {
    void* p;
    size_t size;
    bool used;
  };
  // A compressor and a decompressor need six areas at once at most.
  static constexpr size_t kMaxBlocks = 8;
  static constexpr size_t kMaxCachedBytes = size_t{24} << 20;

  void* Take(size_t n) {
    Block* best = nullptr;
    Block* spare = nullptr;
    for (size_t i = 0; i < count_; ++i) {
      Block& b = blocks_[i];
      if (b.used) continue;
      // A block may be up to twice the request, so a large area is not spent
      // on a small one.
      if (b.size >= n && b.size / 2 <= n && (!best || b.size < best->size)) best = &b;
      if (!spare || b.size > spare->size) spare = &b;
    }
    if (best) {
      best->used = true;
      return best->p;
    }
    void* p = std::malloc(n);
    if (!p) return nullptr;
    if (spare && (count_ == kMaxBlocks || cached_ + n > kMaxCachedBytes)) {
      // Full: the largest idle block makes room (the block sizes a thread
      // needs change only when streams of another block size come along).
      cached_ -= spare->size;
      std::free(spare->p);
      *spare = blocks_[--count_];
    }
    if (count_ < kMaxBlocks && cached_ + n <= kMaxCachedBytes) {
      blocks_[count_++] = Block{p, n, true};
      cached_ += n;
    }
    return p;
  }

  void Give(void* p) {
    for (size_t i = 0; i < count_; ++i) {
      if (blocks_[i].p == p) {
        blocks_[i].used = false;
        return;
      }
    }
    std::free(p);
  }

  Block blocks_[kMaxBlocks] = {};
  size_t count_ = 0;
  size_t cached_ = 0;
  std::unique_ptr<char[]> chunk_;
};

// Idle arenas, shared by all threads: a call takes one for its stream and
// gives it back. Not a thread_local arena: mingw-w64's winpthreads runs a
// thread_local object's destructor after the thread's emulated TLS block is
// freed, so on Windows a thread's exit freed whatever pointers that memory
// then held. Two lock round trips per stream cost nothing beside bzip2.
class ArenaLease {
 public:
  ArenaLease() {
    Pool& pool = ThePool();
    {
      std::lock_guard<std::mutex> lock(pool.mutex);
      if (!pool.idle.empty()) {
        arena_ = std::move(pool.idle.back());
        pool.idle.pop_back();
      }
    }
    if (!arena_) arena_ = std::make_unique<WorkArena>();
  }
  ArenaLease(const ArenaLease&) = delete;
  ArenaLease& operator=(const ArenaLease&) = delete;
  ~ArenaLease() {
    Pool& pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    // As many idle arenas as threads that call at once, up to a bound: more
    // concurrent calls than that get a fresh arena, freed when they end.
    if (pool.idle.size() < pool.keep) pool.idle.push_back(std::move(arena_));
  }
  WorkArena& operator*() const { return *arena_; }
  WorkArena* operator->() const { return arena_.get(); }

 private:
  struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<WorkArena>> idle;
    size_t keep = std::max<size_t>(4, size_t{2} * std::thread::hardware_concurrency());
  };
  // Never destroyed: a thread still encoding while the process exits must
  // not find the pool gone.
  static Pool& ThePool() {
    static Pool* const pool = new Pool;
    return *pool;
  }
  std::unique_ptr<WorkArena> arena_;
};

void UseArena(bz_stream& s, WorkArena& arena) {
  s.bzalloc = &WorkArena::Alloc;
  s.bzfree = &WorkArena::Free;
  s.opaque = &arena;
}

class Compressor {
 public:
  explicit Compressor(WorkArena& arena) {
    UseArena(s, arena);
    const int rc = BZ2_bzCompressInit(&s, BlockSize, /*verbosity=*/0, /*workFactor=*/0);
    if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
    if (rc != BZ_OK) throw std::runtime_error("bzip2 compressor failed to start");
  }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  ~Compressor() { BZ2_bzCompressEnd(&s); }
  bz_stream s{};
};

class Decompressor {
 public:
  explicit Decompressor(WorkArena& arena) {
    UseArena(s, arena);
    ok = BZ2_bzDecompressInit(&s, /*verbosity=*/0, /*small=*/0) == BZ_OK;
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  ~Decompressor() {
    if (ok) BZ2_bzDecompressEnd(&s);
  }
  bz_stream s{};
  bool ok = false;
};

// libbz2 counts in unsigned int; larger buffers are handed over in steps.
constexpr size_t kMaxStep = size_t{1} << 30;

constexpr char kEncodeDigits[] = "0123456789abcdef";

// Classes of the hex scan: digit values 0 to 15 (either letter case), the
// skipped blanks, and everything else, which ends the scan.
constexpr uint8_t kSkip = 16;
constexpr uint8_t kStop = 17;

constexpr std::array<uint8_t, 256> MakeScanClasses() {
  std::array<uint8_t, 256> t{};
  for (auto& k : t) k = kStop;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'A'; c <= 'F'; ++c) t[c] = t[c + ('a' - 'A')] = static_cast<uint8_t>(c - 'A' + 10);
  t[' '] = t['\t'] = t['\r'] = t['\n'] = kSkip;
  return t;
}
constexpr std::array<uint8_t, 256> kScanClasses = MakeScanClasses();

// HexDecode over 8-bit characters, read from the first or from the last; the
// codec reads a layer text backwards instead of reversing it first.
template <bool Backward>
std::string HexDecodeChars(std::string_view chars, size_t limit) {
  const auto* const first = reinterpret_cast<const unsigned char*>(chars.data());
  const auto* const last = first + chars.size();
  const unsigned char* q = Backward ? last : first;
  auto left = [&] { return static_cast<size_t>(Backward ? q - first : last - q); };
  auto take = [&] { return kScanClasses[Backward ? *--q : *q++]; };

  // At most one byte per two characters, plus one for an odd last digit.
  std::string out(std::min(limit, chars.size() / 2 + 1), '\0');
  char* const begin = out.data();
  char* p = begin;
  auto full = [&] { return static_cast<size_t>(p - begin) == limit; };
  unsigned high = 0;
  bool low = false;
  for (;;) {
    // The common case: digit pairs without blanks.
    while (left() >= 2) {
      const unsigned k1 = kScanClasses[Backward ? q[-1] : q[0]];
      const unsigned k2 = kScanClasses[Backward ? q[-2] : q[1]];
      if ((k1 | k2) >= 16) break;
      if (full()) goto done;
      *p++ = static_cast<char>(k1 << 4 | k2);
      q = Backward ? q - 2 : q + 2;
    }
    if (left() == 0) break;
    unsigned k = take();
    if (k == kSkip) continue;
    if (k == kStop) break;
    // A high digit whose low digit comes after blanks, or never.
    high = k;
    low = true;
    while (left() > 0) {
      k = take();
      if (k == kSkip) continue;
      if (k == kStop) break;
      low = false;
      if (full()) goto done;
      *p++ = static_cast<char>(high << 4 | k);
      break;
    }
    if (low) break;
  }
  // An odd number of digits: the last one makes one more byte.
  if (low && !full()) *p++ = static_cast<char>(high << 4);
done:
  out.resize(static_cast<size_t>(p - begin));
  return out;
}

// HexEncode and ReverseText of the result in one pass.
std::string HexEncodeReversed(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data() + out.size();
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    *--p = kEncodeDigits[b >> 4];
    *--p = kEncodeDigits[b & 0x0F];
  }
  return out;
}

// All four layers of the encoding over UTF-8 bytes that are already reversed.
std::string EncodeCore(std::string bytes) {
  for (int layer = 0; layer < LayerCount; ++layer) bytes = HexEncodeReversed(Compress(bytes));
  return bytes;
}

// All four layers of the decoding. `encoded` holds the 8-bit characters of the
// encoded text in their original order (anything outside ASCII already stops
// a scan); the result is the UTF-8 of the innermost layer, not yet reversed.
// Each layer text is scanned from its end, which is its reversal's start.
std::string DecodeCore(std::string_view encoded, size_t maxBytes) {
  std::string text;
  std::string_view current = encoded;
  for (int layer = 0; layer < LayerCount; ++layer) {
    const std::string bytes = HexDecodeChars<true>(current, LayerByteLimit);
    if (bytes.empty()) return std::string();
    std::string out;
    const size_t limit = layer + 1 < LayerCount ? InnerLayerOutputLimit : maxBytes;
    if (!Decompress(bytes, out, limit) || !IsValidUtf8(out)) return std::string();
    text = std::move(out);
    current = text;
  }
  return text;
}

// ReverseText over UTF-8: ASCII by bytes, anything else by UTF-16 code units.
std::string ReverseUtf8(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(s.rbegin(), s.rend());
  return Utf16ToUtf8(ReverseText(Utf8ToUtf16(s)));
}

std::string Narrow(std::u16string_view t) {
  std::string out(t.size(), '\0');
  for (size_t i = 0; i < t.size(); ++i) out[i] = t[i] < 0x80 ? static_cast<char>(t[i]) : '?';
  return out;
}

std::u16string Widen(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

}  // namespace

std::u16string ReverseText(std::u16string_view t) {
  return std::u16string(t.rbegin(), t.rend());
}

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    *p++ = kEncodeDigits[b >> 4];
    *p++ = kEncodeDigits[b & 0x0F];
  }
  return out;
}

std::string HexDecode(std::string_view chars, size_t limit) {
  return HexDecodeChars<false>(chars, limit);
}

std::string Compress(std::string_view bytes) {
  const ArenaLease arena;
  Compressor z(*arena);
  // bzip2 never grows data by more than 1% plus 600 bytes.
  std::string out(bytes.size() + bytes.size() / 100 + 600, '\0');
  size_t produced = 0;
  auto run = [&](int action) {
    if (produced == out.size()) out.resize(out.size() * 2);
    z.s.next_out = out.data() + produced;
    z.s.avail_out = static_cast<unsigned>(std::min(out.size() - produced, kMaxStep));
    const unsigned before = z.s.avail_out;
    const int rc = BZ2_bzCompress(&z.s, action);
    produced += before - z.s.avail_out;
    return rc;
  };
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t n = std::min(CopyChunkSize, bytes.size() - pos);
    z.s.next_in = const_cast<char*>(bytes.data() + pos);
    z.s.avail_in = static_cast<unsigned>(n);
    while (z.s.avail_in > 0) {
      if (run(BZ_RUN) != BZ_RUN_OK) throw std::runtime_error("bzip2 compression failed");
    }
    pos += n;
  }
  for (;;) {
    const int rc = run(BZ_FINISH);
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_FINISH_OK) throw std::runtime_error("bzip2 compression failed");
  }
  out.resize(produced);
  return out;
}

bool Decompress(std::string_view bytes, std::string& out, size_t limit) {
  out.clear();
  const ArenaLease arena;
  Decompressor z(*arena);
  if (!z.ok) return false;
  char* chunk = arena->Chunk();
  size_t fed = 0;
  for (;;) {
    if (z.s.avail_in == 0 && fed < bytes.size()) {
      const size_t n = std::min(bytes.size() - fed, kMaxStep);
      z.s.next_in = const_cast<char*>(bytes.data() + fed);
      z.s.avail_in = static_cast<unsigned>(n);
      fed += n;
    }
    const unsigned in_before = z.s.avail_in;
    z.s.next_out = chunk;
    // One byte past the limit is enough to know it is exceeded: the stream
    // is not decompressed further than that.
    const size_t room = std::min(CopyChunkSize, limit - out.size() + 1);
    z.s.avail_out = static_cast<unsigned>(room);
    const int rc = BZ2_bzDecompress(&z.s);
    if (rc != BZ_OK && rc != BZ_STREAM_END) return false;
    const size_t got = room - z.s.avail_out;
    if (got > limit - out.size()) return false;
    out.append(chunk, got);
    if (rc == BZ_STREAM_END) return z.s.avail_in == 0 && fed == bytes.size();
    if (got == 0 && z.s.avail_in == in_before) {
      // No progress: the input ended inside the stream, and what the
      // completed blocks produced is the result.
      return z.s.avail_in == 0 && fed == bytes.size();
    }
  }
}

std::u16string EncodeLayer(std::u16string_view t) {
  return Widen(HexEncode(Compress(Utf16ToUtf8(t))));
}

std::optional<std::u16string> DecodeLayer(std::u16string_view t) {
  const std::string bytes = HexDecode(Narrow(t), LayerByteLimit);
  if (bytes.empty()) return std::u16string();
  std::string out;
  if (!Decompress(bytes, out)) return std::nullopt;
  std::u16string text;
  if (!TryUtf8ToUtf16(out, text)) return std::nullopt;
  return text;
}

}  // namespace codec

// After the first layer every layer text is ASCII, so UTF-8 bytes and UTF-16
// code units are the same characters and the layers run on bytes.

std::string CodecEncode(std::string_view text) {
  return codec::EncodeCore(codec::ReverseUtf8(text));
}

std::u16string CodecEncode16(std::u16string_view text) {
  return codec::Widen(codec::EncodeCore(Utf16ToUtf8(codec::ReverseText(text))));
}

std::string CodecDecode(std::string_view encoded) {
  return CodecDecode(encoded, codec::LayerOutputLimit);
}

std::string CodecDecode(std::string_view encoded, size_t maxBytes) {
  try {
    // Bytes outside ASCII stop a scan just like the "?" they would narrow to.
    const std::string inner = codec::DecodeCore(encoded, std::min(maxBytes, codec::LayerOutputLimit));
    if (inner.empty()) return std::string();
    return codec::ReverseUtf8(inner);
  } catch (...) {
    return std::string();
  }
}

std::u16string CodecDecode16(std::u16string_view encoded) {
  try {
    const std::string inner = codec::DecodeCore(codec::Narrow(encoded), codec::LayerOutputLimit);
    if (inner.empty()) return std::u16string();
    return codec::ReverseText(Utf8ToUtf16(inner));
  } catch (...) {
    return std::u16string();
  }
}

}  // namespace ls
