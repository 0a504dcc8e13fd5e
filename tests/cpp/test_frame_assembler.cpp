// Splitting the received byte stream into frames, whatever the reads look like.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "korvel/protocol/frame_assembler.hpp"
#include "codec_test_support.hpp"

namespace korvel {
namespace {

using test::concat;
using test::hex;
using Status = FrameAssembler::Status;

constexpr std::size_t kMax = FrameAssembler::kMaxFrameSize;
const ByteBuffer kOversize{};  // stands for an Oversize report in the results

// How a test feeds the assembler and takes its frames.
enum class Way {
    Reads,            // reads into read_buffer(), frames copied out
    ReadsAndAppends,  // every other piece through append() instead
    ReadsIntoViews,   // frames taken as views of the assembler's buffers
};

// Feeds `stream` in pieces of `read_size` bytes and collects what comes out. Also
// checks after every step that no more than one frame's worth is held.
std::vector<ByteBuffer> split(FrameAssembler& assembler, const ByteBuffer& stream, std::size_t read_size,
                              Way way = Way::Reads) {
    std::vector<ByteBuffer> out;
    auto take = [&](ByteBuffer& frame) {
        if (way != Way::ReadsIntoViews) {
            return assembler.next(frame);
        }
        std::span<const std::uint8_t> view;
        const Status status = assembler.next(view);
        if (status == Status::Frame) {
            frame.assign(view.begin(), view.end());
        }
        return status;
    };
    auto drain = [&] {
        ByteBuffer frame;
        for (;;) {
            const Status status = take(frame);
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
        if (way == Way::ReadsAndAppends && (at / read_size) % 2 == 1) {
            assembler.append(std::span(stream).subspan(at, std::min(read_size, stream.size() - at)));
            at += std::min(read_size, stream.size() - at);
        } else {
            std::memcpy(assembler.read_buffer(), stream.data() + at, n);
            assembler.commit(n);
            at += n;
        }
        drain();
    }
    return out;
}

std::vector<ByteBuffer> split(const ByteBuffer& stream, std::size_t read_size, Way way = Way::Reads) {
    FrameAssembler assembler;
    return split(assembler, stream, read_size, way);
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
        for (Way way : {Way::Reads, Way::ReadsAndAppends, Way::ReadsIntoViews}) {
            ASSERT_EQ(split(stream, read_size, way), expected)
                << "pieces of " << read_size << ", way " << static_cast<int>(way);
        }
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

// append() takes any amount at once; what the read buffer cannot hold waits its turn,
// and nothing may be read in ahead of it.
TEST(FrameAssembler, AppendedBytesBeyondOneReadComeOutInOrder) {
    std::vector<ByteBuffer> expected;
    ByteBuffer stream;
    for (std::uint32_t i = 0; stream.size() < 3 * FrameAssembler::kReadSize; ++i) {
        ByteBuffer frame = test::random_bytes(1000 + i, i);
        std::replace(frame.begin(), frame.end(), std::uint8_t{0}, std::uint8_t{7});
        frame.push_back(0);
        stream = concat(stream, frame);
        expected.push_back(frame);
    }
    FrameAssembler assembler;
    assembler.append(stream);
    EXPECT_EQ(assembler.read_capacity(), 0u);
    std::vector<ByteBuffer> out;
    ByteBuffer frame;
    while (assembler.next(frame) == Status::Frame) {
        out.push_back(frame);
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(assembler.read_capacity(), FrameAssembler::kReadSize);
}

struct OversizeCase {
    const char* name;
    std::size_t length;  // bytes before the delimiter
    std::size_t reports;
};

class FrameAssemblerOversize : public ::testing::TestWithParam<OversizeCase> {};

// A frame over the limit is reported once, and once more for every further limit's
// worth of bytes dropped, however the reads cut it; it is dropped up to its delimiter
// and the frame after it comes through untouched.
TEST_P(FrameAssemblerOversize, ReportsPerLimitDroppedAndRecoversAtTheNextDelimiter) {
    const ByteBuffer next = hex("03 11 22 00");
    const auto& c = GetParam();
    std::vector<ByteBuffer> expected(c.reports, kOversize);
    expected.push_back(next);
    const ByteBuffer stream = concat(concat(ByteBuffer(c.length, 0x01), {0}), next);
    for (std::size_t read_size : {std::size_t{4096}, std::size_t{60000}, std::size_t{65536}}) {
        EXPECT_EQ(split(stream, read_size), expected) << "reads of " << read_size;
        EXPECT_EQ(split(stream, read_size, Way::ReadsIntoViews), expected) << "views, reads of " << read_size;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameAssemblerOversize,
                         ::testing::Values(OversizeCase{"OneOver", kMax + 1, 1}, OversizeCase{"TenOver", kMax + 10, 1},
                                           OversizeCase{"TwiceTheLimit", 2 * kMax, 1},
                                           OversizeCase{"TwiceTheLimitAndOne", 2 * kMax + 1, 2},
                                           OversizeCase{"TenMegabytesWithoutDelimiter", 10 * 1024 * 1024, 159}),
                         [](const auto& info) { return std::string(info.param.name); });

// Reports come as the bytes are dropped, not only when the delimiter finally arrives.
TEST(FrameAssemblerOversize, AStreamThatNeverEndsItsFrameKeepsBeingReported) {
    FrameAssembler assembler;
    EXPECT_EQ(split(assembler, ByteBuffer(kMax, 0x01), 65536).size(), 0u);
    EXPECT_EQ(split(assembler, ByteBuffer(1, 0x01), 65536).size(), 1u);
    EXPECT_EQ(split(assembler, ByteBuffer(kMax - 1, 0x01), 65536).size(), 0u);
    EXPECT_EQ(split(assembler, ByteBuffer(1, 0x01), 65536).size(), 1u);
    EXPECT_EQ(split(assembler, ByteBuffer(3 * kMax, 0x01), 65536).size(), 3u);
    EXPECT_EQ(assembler.pending_frame_bytes(), 0u);
}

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
