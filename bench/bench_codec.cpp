// Throughput of the wire codecs and the packet envelope, each beside memcpy of the
// same size in the same run, so that ratios survive a noisy shared machine.
//
// Sizes: 7 is the one-record data frame (body FD FF 66 08: 2 CRC bytes, header and
// a 3-byte record); 64, 1024 and 65536 are random payloads (fixed seed). Bytes per
// second always count the payload: the bytes encoded, the bytes a frame decodes to,
// the body framed or recovered, the data interpreted.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

#include "korvel/core/cobs.hpp"
#include "korvel/core/crc.hpp"
#include "korvel/protocol/frame_assembler.hpp"
#include "korvel/protocol/session.hpp"
#include "korvel/protocol/vessira_protocol.hpp"
#include "korvel/protocol/wire.hpp"

namespace {

using korvel::ByteBuffer;

constexpr std::int64_t kRecordFrame = 7;

ByteBuffer random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 gen(seed);
    ByteBuffer out(n);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(gen() >> 24);
    }
    return out;
}

// The packet body for a size: the one-record data packet, or header Data + random data.
ByteBuffer body_for(std::int64_t size) {
    if (size == kRecordFrame) {
        return {korvel::wire::kDataHeader, korvel::wire::kTemperatureFlowSubHeader, 0x66, 0x08};
    }
    ByteBuffer body = random_bytes(static_cast<std::size_t>(size), 42);
    body[0] = korvel::wire::kDataHeader;
    return body;
}

// Vessira records (FF + random int16) filling `size` bytes, rounded down to whole records.
ByteBuffer records_for(std::int64_t size) {
    if (size == kRecordFrame) {
        return {korvel::wire::kTemperatureFlowSubHeader, 0x66, 0x08};
    }
    ByteBuffer data = random_bytes(static_cast<std::size_t>(size / 3 * 3), 43);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        data[i] = korvel::wire::kTemperatureFlowSubHeader;
    }
    return data;
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(per_iteration));
}

void BM_Memcpy(benchmark::State& state) {
    const ByteBuffer src = random_bytes(static_cast<std::size_t>(state.range(0)), 1);
    ByteBuffer dst(src.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, src.size());
}

void BM_CobsEncode(benchmark::State& state) {
    const korvel::VessiraProtocol protocol;
    // For the record: the checksummed packet of the one-record frame.
    const ByteBuffer data = state.range(0) == kRecordFrame
                                ? korvel::cobs_decode(protocol.construct_packet(body_for(kRecordFrame)))
                                : random_bytes(static_cast<std::size_t>(state.range(0)), 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvel::cobs_encode(data));
    }
    set_bytes(state, data.size());
}

void BM_CobsDecode(benchmark::State& state) {
    const korvel::VessiraProtocol protocol;
    const ByteBuffer frame = state.range(0) == kRecordFrame
                                 ? protocol.construct_packet(body_for(kRecordFrame))
                                 : korvel::cobs_encode(random_bytes(static_cast<std::size_t>(state.range(0)), 3));
    const std::size_t decoded_size = korvel::cobs_decode(frame).size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(korvel::cobs_decode(frame));
    }
    set_bytes(state, decoded_size);
}

void BM_CalculateCrc(benchmark::State& state) {
    const ByteBuffer body = body_for(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(body.data());
        benchmark::DoNotOptimize(korvel::calculate_crc(body));
    }
    set_bytes(state, body.size());
}

void BM_ConstructPacket(benchmark::State& state) {
    const korvel::VessiraProtocol protocol;
    const ByteBuffer body = body_for(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(protocol.construct_packet(body));
    }
    set_bytes(state, body.size());
}

void BM_DeconstructPacket(benchmark::State& state) {
    const korvel::VessiraProtocol protocol;
    const ByteBuffer body = body_for(state.range(0));
    const ByteBuffer frame = protocol.construct_packet(body);
    for (auto _ : state) {
        benchmark::DoNotOptimize(protocol.deconstruct_packet(frame));
    }
    set_bytes(state, body.size());
}

// The protocol session over one read (up to 64 KiB) of back-to-back frames of the size:
// the copy into its read buffer, the split, the decode and the events. Bytes count the
// packet bodies recovered, as for deconstruct_packet.
void BM_Session(benchmark::State& state) {
    const korvel::VessiraProtocol protocol;
    const ByteBuffer body = body_for(state.range(0));
    const ByteBuffer frame = protocol.construct_packet(body);
    ByteBuffer read;
    while (read.size() + frame.size() <= korvel::FrameAssembler::kReadSize) {
        read.insert(read.end(), frame.begin(), frame.end());
    }
    const auto now = korvel::Session::Clock::now();
    korvel::Session session(now);
    korvel::Session::Event event;
    std::size_t packets = 0;
    for (auto _ : state) {
        std::memcpy(session.read_buffer(), read.data(), read.size());
        session.commit(read.size(), now);
        while (session.next(event)) {
            ++packets;
        }
    }
    if (session.ended()) {
        state.SkipWithError("the session ended");
    }
    set_bytes(state, packets / static_cast<std::size_t>(state.iterations()) * body.size());
}

void BM_InterpretData(benchmark::State& state) {
    const korvel::VessiraProtocol protocol;
    const ByteBuffer data = records_for(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(protocol.interpret_data(data));
    }
    set_bytes(state, data.size());
}

void sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t size : {kRecordFrame, std::int64_t{64}, std::int64_t{1024}, std::int64_t{65536}}) {
        b->Arg(size);
    }
}

BENCHMARK(BM_Memcpy)->Apply(sizes);
BENCHMARK(BM_CobsEncode)->Apply(sizes);
BENCHMARK(BM_CobsDecode)->Apply(sizes);
BENCHMARK(BM_CalculateCrc)->Apply(sizes);
BENCHMARK(BM_ConstructPacket)->Apply(sizes);
BENCHMARK(BM_DeconstructPacket)->Apply(sizes);
BENCHMARK(BM_Session)->Arg(kRecordFrame)->Arg(64)->Arg(1024);
BENCHMARK(BM_InterpretData)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
