// Splitting the received byte stream into frames, whatever the reads look like.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/frame_assembler.hpp"
#include "codec_test_support.hpp"

namespace korvel {
namespace {

using test::concat;
using test::hex;
using Status = FrameAssembler::Status;

constexpr std::size_t kMax = FrameAssembler::kMaxFrameSize;
const ByteBuffer kOversize{};  // stands for an Oversize report in the results

// Feeds `stream` in reads of `read_size` bytes and collects what comes out. Also
// checks after every step that no more than one frame's worth is held.
std::vector<ByteBuffer> split(FrameAssembler& assembler, const ByteBuffer& stream, std::size_t read_size) {
    std::vector<ByteBuffer> out;
    ByteBuffer frame;
    auto drain = [&] {
        for (;;) {
            const Status status = assembler.next(frame);
            EXPECT_LE(assembler.pending_frame_bytes(), kMax);
            if (status == Status::NeedMore) {
                return;
            }
            out.push_back(status == Status::Frame ? frame : kOversize);
        }
    };
    drain();
    for (std::size_t at = 0; at < stream.size();) {
        // Like recv: never more than the buffer has room for.
        const std::size_t n = std::min({read_size, stream.size() - at, assembler.read_capacity()});
        std::memcpy(assembler.read_buffer(), stream.data() + at, n);
        assembler.commit(n);
        at += n;
        drain();
    }
    return out;
}

std::vector<ByteBuffer> split(const ByteBuffer& stream, std::size_t read_size) {
    FrameAssembler assembler;
    return split(assembler, stream, read_size);
}

TEST(FrameAssembler, GivesTheSameFramesForEveryWayOfCuttingTheStream) {
    const ByteBuffer a = hex("04 FD 02 FF 00");
    const ByteBuffer b = hex("07 E8 E7 FD FF 66 08 00");
    ByteBuffer c = test::random_bytes(3000, 7);  // longer than one old-style read
    std::replace(c.begin(), c.end(), std::uint8_t{0}, std::uint8_t{1});
    c.push_back(0);
    const ByteBuffer stream = concat(concat(a, b), concat(c, a));
    const std::vector<ByteBuffer> expected{a, b, c, a};
    for (std::size_t read_size = 1; read_size <= stream.size(); ++read_size) {
        ASSERT_EQ(split(stream, read_size), expected) << "reads of " << read_size;
    }
}

TEST(FrameAssembler, SkipsEmptyFrames) {
    EXPECT_EQ(split(hex("00 00 01 02 00 00 00 03 00"), 64), (std::vector<ByteBuffer>{hex("01 02 00"), hex("03 00")}));
    EXPECT_TRUE(split(hex("00"), 1).empty());
}

TEST(FrameAssembler, KeepsAnUnfinishedFrameForTheNextRead) {
    FrameAssembler assembler;
    EXPECT_TRUE(split(assembler, hex("05 01 02 03"), 64).empty());
    EXPECT_EQ(assembler.pending_frame_bytes(), 4u);
    EXPECT_EQ(split(assembler, hex("04 00 09"), 64), (std::vector<ByteBuffer>{hex("05 01 02 03 04 00")}));
    EXPECT_EQ(assembler.pending_frame_bytes(), 1u);
}

TEST(FrameAssembler, AcceptsAFrameOfExactlyTheLimit) {
    const ByteBuffer largest = concat(ByteBuffer(kMax, 0x01), {0});
    for (std::size_t read_size : {std::size_t{1000}, std::size_t{65536}}) {
        EXPECT_EQ(split(largest, read_size), std::vector<ByteBuffer>{largest}) << read_size;
    }
}

struct OversizeCase {
    const char* name;
    ByteBuffer stream;
    std::size_t read_size;
};

class FrameAssemblerOversize : public ::testing::TestWithParam<OversizeCase> {};

// A frame one byte over the limit is reported once, dropped up to its delimiter, and
// the frame after it comes through untouched.
TEST_P(FrameAssemblerOversize, ReportsOnceAndRecoversAtTheNextDelimiter) {
    const ByteBuffer next = hex("03 11 22 00");
    const auto& c = GetParam();
    EXPECT_EQ(split(concat(c.stream, next), c.read_size), (std::vector<ByteBuffer>{kOversize, next}));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, FrameAssemblerOversize,
    ::testing::Values(
        OversizeCase{"OneOverInSmallReads", concat(ByteBuffer(kMax + 1, 0x01), {0}), 4096},
        OversizeCase{"OneOverInLargeReads", concat(ByteBuffer(kMax + 1, 0x01), {0}), 65536},
        OversizeCase{"DelimiterInTheReadThatCrossesTheLimit", concat(ByteBuffer(kMax + 10, 0x01), {0}), 60000},
        OversizeCase{"TenMegabytesWithoutDelimiter", concat(ByteBuffer(10 * 1024 * 1024, 0x01), {0}), 65536}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameAssemblerOversize, AGoodFrameBeforeTheOversizeOneIsKept) {
    const ByteBuffer good = hex("02 01 00");
    const auto out = split(concat(good, concat(ByteBuffer(kMax + 1, 0x01), {0})), 70000);
    EXPECT_EQ(out, (std::vector<ByteBuffer>{good, kOversize}));
}

TEST(FrameAssemblerOversize, EachOversizeFrameIsItsOwnFailure) {
    const ByteBuffer one = concat(ByteBuffer(kMax + 1, 0x01), {0});
    EXPECT_EQ(split(concat(one, one), 65536), (std::vector<ByteBuffer>{kOversize, kOversize}));
}

}  // namespace
}  // namespace korvel
