/*
 * Checks append_chunked and MessageReader against the Bolt chunk framing. Outgoing messages are
 * split into chunks of at most 65535 bytes, each with a two-byte big-endian length and ended by a
 * 0,0 marker. The reader must reassemble messages from arbitrary feed boundaries and skip empty
 * keep-alive chunks. It must also report per-chunk progress, enforce its size limit and keep an
 * unfinished chunk pending.
 */
#include "chunking.hpp"

#include <gtest/gtest.h>

namespace kolv::bolt {
namespace {

// next() yields an expected holding an optional message; an empty optional means no whole message
// yet, so the loop drains every finished message and then stops. An error fails the test and ends
// the loop.
std::vector<Bytes> read_all(MessageReader& r) {
  std::vector<Bytes> out;
  for (;;) {
    auto m = r.next();
    EXPECT_TRUE(m.has_value());
    if (!m || !*m) return out;
    out.push_back(std::move(**m));
  }
}

TEST(Chunking, SplitsAtTheChunkLimitAndEndsWithMarker) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  const Case cases[] = {
      {1, {1}}, {65535, {65535}}, {65536, {65535, 1}}, {131071, {65535, 65535, 1}}};
  for (const auto& c : cases) {
    Bytes msg(c.size, 0xAB);
    Bytes out;
    append_chunked(msg, out);
    std::size_t pos = 0;
    for (auto n : c.chunks) {
      ASSERT_LE(pos + 2, out.size());
      // The header is big-endian: a 1-byte chunk reads 0x00 0x01 and 65535 reads 0xFF 0xFF.
      EXPECT_EQ((std::size_t{out[pos]} << 8) | out[pos + 1], n) << c.size;
      pos += 2 + n;
    }
    ASSERT_EQ(out.size(), pos + 2) << c.size;
    EXPECT_EQ(out[pos], 0);
    EXPECT_EQ(out[pos + 1], 0);

    MessageReader r;
    r.feed(out);
    auto got = read_all(r);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], msg);
    EXPECT_FALSE(r.partial());
  }
}

TEST(Chunking, ReassemblesAcrossEverySplitPointAndSkipsKeepAlives) {
  // Two messages, the first in two chunks, with keep-alives before, between and after.
  const Bytes wire = {0, 0, 0, 2, 'a', 'b', 0, 1, 'c', 0, 0, 0, 0, 0, 1, 'd', 0, 0, 0, 0};
  // The split runs from 0 to the full size inclusive, so an empty first feed and an empty second
  // feed are both covered.
  for (std::size_t split = 0; split <= wire.size(); ++split) {
    MessageReader r;
    r.feed(std::span(wire).first(split));
    auto got = read_all(r);
    r.feed(std::span(wire).subspan(split));
    auto rest = read_all(r);
    got.insert(got.end(), rest.begin(), rest.end());
    ASSERT_EQ(got.size(), 2u) << split;
    EXPECT_EQ(got[0], (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(got[1], (Bytes{'d'}));
    EXPECT_FALSE(r.partial());
  }
}

TEST(Chunking, TellsWhetherAChunkIsUnderWayAndWhichOne) {
  // A keep-alive, then a message of two chunks, fed a byte at a time.
  const Bytes wire = {0, 0, 0, 2, 'a', 'b', 0, 1, 'c', 0, 0};
  struct After {
    bool inside;
    std::uint64_t chunks;
  };
  // Each entry describes the state after one more byte. chunks_read counts every header-and-body
  // once it is complete, keep-alives and the end marker included, so the final count is 4.
  // inside_chunk is true while a header or body is still incomplete.
  const After after[] = {
      {true, 0},                                       // half the keep-alive
      {false, 1},                                      // the keep-alive
      {true, 1},  {true, 1},  {true, 1},  {false, 2},  // "ab"
      {true, 2},  {true, 2},  {false, 3},              // "c"
      {true, 3},  {false, 4},                          // the end marker
  };
  MessageReader r;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    r.feed(std::span(wire).subspan(i, 1));
    auto got = read_all(r);
    EXPECT_EQ(got.size(), i + 1 == wire.size() ? 1u : 0u) << i;
    EXPECT_EQ(r.inside_chunk(), after[i].inside) << i;
    EXPECT_EQ(r.chunks_read(), after[i].chunks) << i;
  }
}

TEST(Chunking, MessageOverTheLimitFails) {
  // With a limit of 4, the payloads of 3 and 2 bytes add up to 5, so the reader fails before the
  // end marker completes the message.
  MessageReader r(4);
  r.feed(Bytes{0, 3, 1, 2, 3, 0, 2, 4, 5, 0, 0});
  auto m = r.next();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), "Bolt message larger than the limit of 4 bytes");
}

TEST(Chunking, HalfAChunkIsHeldAsPartial) {
  MessageReader r;
  // The header promises 3 bytes but only 1 arrives, so next() succeeds with no message while
  // partial() reports the held byte.
  r.feed(Bytes{0, 3, 1});
  auto m = r.next();
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->has_value());
  EXPECT_TRUE(r.partial());
}

}  // namespace
}  // namespace kolv::bolt
