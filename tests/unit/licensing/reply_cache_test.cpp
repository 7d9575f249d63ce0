// The reply cache gives exactly the bytes of a fresh encoding, and an entry
// only ever answers for the text it was made from.
#include <gtest/gtest.h>

#include <string>

#include "licensing/codec.h"
#include "licensing/reply_cache.h"

namespace ls {
namespace {

TEST(ReplyCacheTest, SameBytesAsEncodingAfresh) {
  ReplyCache cache;
  const std::string text = "Reg;" + CodecEncode("key") + ";" + CodecEncode("control");
  EXPECT_EQ(cache.Encode(7, text), CodecEncode(text));
  EXPECT_EQ(cache.Encode(7, text), CodecEncode(text));
  EXPECT_EQ(cache.Encodings(), 1u);
}

TEST(ReplyCacheTest, AChangedRowIsEncodedAgainEvenWithoutADrop) {
  ReplyCache cache;
  EXPECT_EQ(cache.Encode(7, "old;a;b"), CodecEncode("old;a;b"));
  // Another program changed the row: the entry does not answer for new text.
  EXPECT_EQ(cache.Encode(7, "new;a;b"), CodecEncode("new;a;b"));
  EXPECT_EQ(cache.Encodings(), 2u);
  // Two licences with the same text are two entries; Drop frees one.
  EXPECT_EQ(cache.Encode(8, "new;a;b"), CodecEncode("new;a;b"));
  EXPECT_EQ(cache.Size(), 2u);
  cache.Drop(7);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.Encode(7, "new;a;b"), CodecEncode("new;a;b"));
  EXPECT_EQ(cache.Encodings(), 4u);
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace ls
