// Framing parser cost per delivered frame, with the parse buffer filled the
// way the read path fills it: the parser is asked first, and only when it has
// no complete frame is one chunk of min(free space, read length) appended at
// the end of the buffered bytes, then the parser is asked again. The chunks
// come from a prebuilt stream of whole frames, so no socket is involved.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frames.h"
#include "program_stream.h"
#include "qw_write_log.h"
#include "source_test_peer.h"

namespace {

enum class Framing { Dollar, Prefixed, ProgramStream };

// About 1 MiB of whole frames, so that the stream wraps on a frame boundary.
// With ulGarbage, that many random bytes follow every tenth frame, as a
// corrupted stream brings them: the parser resynchronises after each burst.
std::vector<uint8_t> buildStream(Framing eFraming, size_t ulPayload, size_t ulGarbage = 0) {
    std::vector<uint8_t> vecStream;
    if (eFraming == Framing::ProgramStream) return qwbench::buildProgramStream(1 << 20);
    size_t ulFrameLen = ulPayload + (eFraming == Framing::Dollar ? 4 : 2);
    size_t ulFrames = ((1u << 20) + ulFrameLen - 1) / ulFrameLen;
    vecStream.reserve(ulFrames * ulFrameLen);
    for (size_t i = 0; i < ulFrames; ++i) {
        qwtest::Bytes vecRtp = qwtest::rtpPacket((uint16_t)i, (uint32_t)(i * 3000), 0x1234ABCD, ulPayload);
        qwtest::Bytes vecFrame = eFraming == Framing::Dollar ? qwtest::dollarFrame(vecRtp)
                                                             : qwtest::prefixedFrame(vecRtp);
        vecStream.insert(vecStream.end(), vecFrame.begin(), vecFrame.end());
        if (ulGarbage != 0 && i % 10 == 9) {
            uint32_t ulSeed = (uint32_t)i;
            for (size_t k = 0; k < ulGarbage; ++k) {
                ulSeed = ulSeed * 1103515245u + 12345u;
                vecStream.push_back((uint8_t)(ulSeed >> 16));
            }
        }
    }
    return vecStream;
}

// Appends ulCount stream bytes at the end of the parse buffer, wrapping.
void feedFromStream(CTcpNetSourceTestPeer& objPeer, const std::vector<uint8_t>& vecStream,
                    size_t& ulPos, uint32_t ulCount) {
    while (ulCount > 0) {
        size_t ulLeft = vecStream.size() - ulPos;
        uint32_t ulNow = ulLeft < ulCount ? (uint32_t)ulLeft : ulCount;
        objPeer.feed(vecStream.data() + ulPos, ulNow);
        ulPos += ulNow;
        if (ulPos == vecStream.size()) ulPos = 0;
        ulCount -= ulNow;
    }
}

void runParser(benchmark::State& state, Framing eFraming, size_t ulGarbage = 0) {
    CQWWriteLog::setMinLevel(QW_LOG_INFO);
    size_t ulPayload = (size_t)state.range(0);
    std::vector<uint8_t> vecStream = buildStream(eFraming, ulPayload, ulGarbage);
    CTcpNetSource objSource(1, "parser-bench");
    CTcpNetSourceTestPeer objPeer(objSource);
    if (!objPeer.allocParserBuf()) {
        state.SkipWithError("no parse buffer");
        return;
    }
    std::vector<uint8_t> vecDst(65536);
    size_t ulPos = 0;
    uint64_t ullBytes = 0;
    uint64_t ullFeeds = 0;
    // A pass-through hands over the stream as fed: its packets, end to end,
    // are checked against it at the end of the run.
    std::vector<uint8_t> vecPassed;
    const bool bCheckBytes = eFraming == Framing::ProgramStream;
    auto delivered = [&](uint32_t ulLen) {
        ullBytes += ulLen;
        if (bCheckBytes && vecPassed.size() < vecStream.size()) {
            vecPassed.insert(vecPassed.end(), vecDst.data(), vecDst.data() + ulLen);
        }
    };

    // One iteration is one delivered frame: the host calls readDataPacket
    // until it gets a packet; a call that ends on a partial frame asks again.
    for (auto _ : state) {
        for (;;) {
            uint32_t ulLen = (uint32_t)vecDst.size();
            if (objPeer.parse(vecDst.data(), &ulLen) == ERR_OK) {
                delivered(ulLen);
                break;
            }
            uint32_t ulRead = objPeer.freeLen() < objPeer.readLen() ? objPeer.freeLen() : objPeer.readLen();
            feedFromStream(objPeer, vecStream, ulPos, ulRead);
            ++ullFeeds;
            ulLen = (uint32_t)vecDst.size();
            if (objPeer.parse(vecDst.data(), &ulLen) == ERR_OK) {
                delivered(ulLen);
                break;
            }
        }
        benchmark::DoNotOptimize(vecDst.data());
        benchmark::ClobberMemory();
    }
    if (bCheckBytes) {
        const size_t ulCompared = std::min(vecPassed.size(), vecStream.size());
        if (ulCompared == 0 || !std::equal(vecPassed.begin(), vecPassed.begin() + (long)ulCompared, vecStream.begin())) {
            state.SkipWithError("the pass-through did not hand over the program stream as fed");
            return;
        }
    }
    state.SetBytesProcessed((int64_t)ullBytes);
    state.SetItemsProcessed(state.iterations());
    state.counters["feeds/frame"] = (double)ullFeeds / (double)state.iterations();
}

void BM_ParseDollar(benchmark::State& state) { runParser(state, Framing::Dollar); }
void BM_ParseRfc4571(benchmark::State& state) { runParser(state, Framing::Prefixed); }
void BM_PassThrough(benchmark::State& state) { runParser(state, Framing::ProgramStream); }
// 1,400-byte frames, 4,000 random bytes behind every tenth: the cost of
// finding the next frame start in the scan of each mode.
void BM_ResyncDollar(benchmark::State& state) { runParser(state, Framing::Dollar, 4000); }
void BM_ResyncRfc4571(benchmark::State& state) { runParser(state, Framing::Prefixed, 4000); }

}  // namespace

BENCHMARK(BM_ParseDollar)->Arg(200)->Arg(1400)->Arg(8000);
BENCHMARK(BM_ParseRfc4571)->Arg(200)->Arg(1400)->Arg(8000);
// The pass-through delivers whatever one receive brought: m_ulReadLen (1320)
// bytes per call; the argument is unused.
BENCHMARK(BM_PassThrough)->Arg(1320);
BENCHMARK(BM_ResyncDollar)->Arg(1400);
BENCHMARK(BM_ResyncRfc4571)->Arg(1400);

BENCHMARK_MAIN();
