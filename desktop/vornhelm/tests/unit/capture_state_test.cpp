// The capture buffer: what it keeps (by age and by what its packets cost to hold) and the pcap file
// a span of it becomes.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/vornhelm/src/handlers/common/packet_capture/capture_state.hpp"
#include "runtime/src/utils/memory_release.hpp"
#include "testing/peak_growth.hpp"

namespace vornhelm::handlers::packet_capture {
namespace {

CapturedPacket packet(std::uint32_t sec, std::uint32_t usec, std::string data) {
  CapturedPacket p;
  p.ts_sec = sec;
  p.ts_usec = usec;
  p.orig_len = static_cast<std::uint32_t>(data.size());
  p.data = std::move(data);
  return p;
}

constexpr std::uint32_t kNow = 1'700'000'000;

// A flood of one frame length, random bytes, all within the window: what the buffer's memory comes
// to once it is full, against its bound. Frames that fit in the packet's own slot (14 bytes) and
// those that take a heap block of their own (24, 60, 1514 bytes, the worst rounding among them).
TEST(CaptureState, AFullBufferTakesNoMoreMemoryThanItsBound) {
  for (std::size_t length : {14u, 24u, 60u, 1514u}) {
    SCOPED_TRACE(length);
    tarnwick::utils::memory::release_free_memory();
    const std::size_t packets = 2 * kMaxBufferedBytes / (length + kPacketHoldingBytes);
    std::size_t kept = 0;
    std::uint64_t charged = 0;
    {
      tarnwick::testing::PeakGrowth growth;
      {
        CaptureState state;
        std::string frame(length, '\0');
        for (std::size_t i = 0; i < packets; ++i) {
          for (std::size_t k = 0; k < std::min<std::size_t>(length, 4); ++k) frame[k] = static_cast<char>(i >> (8 * k));
          state.add(packet(kNow, static_cast<std::uint32_t>(i % 1000000), frame), {kNow, 999999});
        }
        kept = state.size();
        charged = state.total_bytes();
        EXPECT_LE(charged, kMaxBufferedBytes);
        EXPECT_GT(charged, kMaxBufferedBytes - length - kPacketHoldingBytes);
        EXPECT_EQ(charged, kept * (length + kPacketHoldingBytes));
        // Within the bound.
        const std::size_t grown = growth.kib() * 1024;
        EXPECT_LE(grown, kMaxBufferedBytes + (1u << 20)) << kept << " packets kept";
#if !defined(__SANITIZE_ADDRESS__)
        // For frames with a block of their own, the charge no more than a tenth over what they
        // cost. The charge counts the C library allocator's block headers, which the sanitizer's
        // count of allocated bytes does not see.
        if (length > 15) {
          EXPECT_GE(grown * 11 / 10 + (1u << 20), charged) << kept << " packets kept";
        }
#endif
      }
    }
  }
}

// The trimming rules keep their edges with the packet's whole charge: a total of exactly the bound
// stays; one byte more removes the oldest; age trims from the front only.
TEST(CaptureState, TrimsByChargeAndByAge) {
  const std::uint64_t per = 1000 + kPacketHoldingBytes;
  struct Case {
    const char* name;
    std::uint64_t last_length;  // of the frame that completes the buffer
    std::size_t kept_after;     // packets, counting the last
  };
  const std::uint64_t n = kMaxBufferedBytes / per;
  const std::uint64_t rest = kMaxBufferedBytes - n * per;
  const Case cases[] = {
      {"exactly the bound", rest - kPacketHoldingBytes, static_cast<std::size_t>(n + 1)},
      {"one byte over", rest - kPacketHoldingBytes + 1, static_cast<std::size_t>(n)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureState state;
    for (std::uint64_t i = 0; i < n; ++i) state.add(packet(kNow, 0, std::string(1000, 'x')), {kNow, 0});
    state.add(packet(kNow, 1, std::string(c.last_length, 'y')), {kNow, 1});
    EXPECT_EQ(state.size(), c.kept_after);
    EXPECT_LE(state.total_bytes(), kMaxBufferedBytes);
  }

  CaptureState aged;
  aged.add(packet(kNow - kWindowSeconds - 1, 0, "old"), {kNow - kWindowSeconds - 1, 0});
  aged.add(packet(kNow - kWindowSeconds, 0, "edge"), {kNow - kWindowSeconds, 0});
  EXPECT_EQ(aged.size(), 2u);  // nothing arrived later: both stay
  aged.add(packet(kNow, 0, "new"), {kNow, 0});
  EXPECT_EQ(aged.size(), 2u);
  EXPECT_EQ(aged.oldest().data, "edge");
  EXPECT_EQ(aged.total_bytes(), 4 + 3 + 2 * kPacketHoldingBytes);
}

// The file's layout, byte for byte, and the span's edges.
TEST(CaptureState, WritesTheSpansPacketsAsAPcapFile) {
  CaptureState state;
  std::string frame(60, '\0');
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(i);
  state.add(packet(kNow, 0, frame), {kNow, 0});
  state.add(packet(kNow, 5, "b"), {kNow, 5});
  state.add(packet(kNow + 1, 0, "c"), {kNow + 1, 0});
  state.add(packet(kNow + 1, 1, "d"), {kNow + 1, 1});

  auto one = state.write_pcap(kNow, kNow);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 100u);
  const std::string header("\xd4\xc3\xb2\xa1\x02\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\xea\x05\x00\x00\x01\x00\x00\x00", 24);
  const std::string record("\x00\xf1\x53\x65\x00\x00\x00\x00\x3c\x00\x00\x00\x3c\x00\x00\x00", 16);
  EXPECT_EQ(*one, header + record + frame);

  auto two = state.write_pcap(kNow, kNow + 1);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 24u + 16 + 60 + 16 + 1 + 16 + 1);
  EXPECT_EQ(two->substr(100 + 16, 1), "b");
  EXPECT_EQ(two->substr(100 + 17 + 16, 1), "c");

  EXPECT_FALSE(state.write_pcap(kNow + 2, kNow + 9));
  EXPECT_FALSE(state.write_pcap(kNow + 1, kNow));
}

}  // namespace
}  // namespace vornhelm::handlers::packet_capture
