// The oracle's stream from a recipe, and the check of what the host got
// (layout in fuzz_model.h).
#include "fuzz_model.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "stream_model.h"

namespace qwfuzz {

namespace {

using qwtest::Bytes;
using qwtest::ModelStream;

void put16(Bytes& b, uint32_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFFU);
}

// A '$' frame on an odd channel holding a compound RTCP packet, sender and
// receiver reports in turn, as an RTSP server sends between media frames.
Bytes rtcpFrame(uint32_t ulChannel, uint32_t ulPackets, uint32_t ulSeed) {
    Bytes payload;
    for (uint32_t i = 0; i < ulPackets; ++i) {
        bool bSender = i % 2 == 0;
        payload.push_back(bSender ? 0x80 : 0x81);  // version 2; no block, or one
        payload.push_back(bSender ? 200 : 201);
        put16(payload, bSender ? 6 : 7);            // 32-bit words after the first
        put32(payload, 0x5EED1234U);                // SSRC
        if (bSender) {
            put32(payload, 0xE8A1C3F0U + ulSeed);   // NTP seconds and fraction
            put32(payload, ulSeed * 2654435761U);
            put32(payload, 90000U + ulSeed * 3000U);  // RTP time
            put32(payload, ulSeed & 0xFFFU);        // packets and octets sent
            put32(payload, (ulSeed & 0xFFFU) * 1400U);
        } else {
            put32(payload, 0x0BADC0DEU);            // the source reported on
            put32(payload, 0x00000000U);            // fraction lost, cumulative lost
            put32(payload, 0x00010000U + ulSeed);   // highest sequence number
            put32(payload, 0x00000024U);            // jitter
            put32(payload, 0x80240000U);            // last report, delay since
            put32(payload, 0x00000080U);
        }
    }
    Bytes frame{0x24, (uint8_t)(ulChannel | 1U)};
    put16(frame, (uint32_t)payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Bad bytes that begin like an odd-channel '$' frame of about ulLen bytes,
// its first payload byte version 2, that is no RTCP: a packet type outside
// 192-223, or one inside whose first packet is longer than the frame. A
// parser that skipped it whole would skip the frames behind it. Every byte
// but the leading '$' is a garbage byte, so that nothing in it is a frame
// start.
Bytes fakeOddChannelStart(uint32_t ulLen, uint32_t ulSeed) {
    Bytes b{0x24, (uint8_t)((ulSeed >> 1) | 1U)};
    b.push_back(ModelStream::garbageByte(ulLen >> 8));
    b.push_back(ModelStream::garbageByte(ulLen));
    b.push_back((uint8_t)(0x81 + ulSeed % 0x3F));  // 0x81-0xBF: version 2
    if ((ulSeed & 1) == 0) {
        uint8_t ucType = ModelStream::garbageByte(ulSeed >> 8);
        if (ucType >= 192 && ucType <= 223) ucType = (uint8_t)(ucType - 0x20);  // 0xA0-0xBF
        b.push_back(ucType);
    } else {
        b.push_back(0xC8);                      // a sender report ...
        b.push_back(0xFF);                      // ... of about 256 KiB
        b.push_back(ModelStream::garbageByte(ulSeed));
    }
    return b;
}

struct ModelInput {
    ModelStream stream{qwtest::ModelFraming::Dollar, 0};
    std::vector<size_t> vecCuts;  // ascending offsets into stream.wire()
};

void buildModel(const uint8_t* pData, size_t ulSize, ModelInput& in) {
    Reader rd(pData, ulSize);
    qwtest::ModelFraming e = (qwtest::ModelFraming)(rd.u8() % 3);
    uint32_t ulSeed = rd.u16();
    in.stream = ModelStream(e, ulSeed);
    in.vecCuts.clear();
    bool bDollar = e == qwtest::ModelFraming::Dollar;
    std::vector<uint32_t> vecGaps;
    uint32_t ulGaps = rd.u8() & 7;
    for (uint32_t i = 0; i < ulGaps; ++i) {
        uint32_t ulGap = rd.u16();
        vecGaps.push_back(ulGap == 0 ? 1 : ulGap);
    }
    // In a '$' stream the RTCP items are no errors: the first burst, which
    // re-detection reads, is kept as short as the model keeps a first burst.
    // RTCP and the fake odd-channel start stand where a frame would: behind
    // bad bytes a scan might find a frame start inside them.
    bool bErrorSeen = false;
    bool bAfterFrame = e != qwtest::ModelFraming::Program;  // the stream's first frame
    // In an RFC 4571 stream re-detection counts the three packets after the
    // first burst, which must fit in the buffer with it: bursts among them
    // stay short.
    int iVotesLeft = -1;
    auto burst = [&](size_t n) {
        if (bDollar && !bErrorSeen) n = std::min(n, ModelStream::kFirstBurstMax);
        if (e == qwtest::ModelFraming::Prefixed) {
            if (iVotesLeft != 0) n = std::min<size_t>(n, 700);
            if (iVotesLeft < 0) iVotesLeft = 3;
        }
        bErrorSeen = true;
        bAfterFrame = false;
        in.stream.burst(n);
    };
    auto frame = [&](size_t n) {
        if (iVotesLeft > 0) --iVotesLeft;
        bAfterFrame = true;
        in.stream.frame(n);
    };
    for (int i = 0; i < kMaxItems && rd.restLen() >= 3 && in.stream.size() < kMaxModelBytes; ++i) {
        uint8_t ucOp = rd.u8();
        uint32_t ulLen = rd.u16();
        size_t ulAt = in.stream.size();
        switch (ucOp % 8) {
            case 2: frame(ulLen); break;
            case 3: burst(ulLen % 700 + 1); break;
            case 4: burst(ulLen % 20000 + 1); break;
            case 5:
                if (bDollar && bAfterFrame) {
                    in.stream.raw(rtcpFrame(ulLen >> 8, ulLen % 4 + 1, ulSeed + (uint32_t)i));
                } else {
                    frame(ulLen % 1600);
                }
                break;
            case 6:
                if (bDollar && bAfterFrame) {
                    bErrorSeen = true;
                    bAfterFrame = false;
                    in.stream.raw(fakeOddChannelStart(ulLen, ulSeed + (uint32_t)i * 7919U));
                } else {
                    burst(ulLen % 700 + 1);
                }
                break;
            default: frame(ulLen % 1600); break;
        }
        if ((ucOp >> 3) != 0) in.vecCuts.push_back(std::min(ulAt + (ucOp >> 3), in.stream.size()));
    }
    in.stream.finish();
    size_t ulEnd = in.stream.size();
    for (size_t ulAt = 0, k = 0; !vecGaps.empty() && in.vecCuts.size() < 4096;) {
        ulAt += vecGaps[k++ % vecGaps.size()];
        if (ulAt >= ulEnd) break;
        in.vecCuts.push_back(ulAt);
    }
    std::vector<size_t>& vecCuts = in.vecCuts;
    std::sort(vecCuts.begin(), vecCuts.end());
    vecCuts.erase(std::unique(vecCuts.begin(), vecCuts.end()), vecCuts.end());
    while (!vecCuts.empty() && vecCuts.back() >= ulEnd) vecCuts.pop_back();
}

}  // namespace

struct Model::Impl {
    ModelInput in;
};

Model::Model(const uint8_t* pData, size_t ulSize) : m_pImpl(new Impl()) {
    buildModel(pData, ulSize, m_pImpl->in);
}

Model::~Model() = default;

const qwtest::Bytes& Model::wire() const { return m_pImpl->in.stream.wire(); }

size_t Model::pieceFrom(size_t ulPos) const {
    const ModelInput& in = m_pImpl->in;
    auto it = std::upper_bound(in.vecCuts.begin(), in.vecCuts.end(), ulPos);
    return (it == in.vecCuts.end() ? in.stream.size() : *it) - ulPos;
}

bool Model::isProgram() const {
    return m_pImpl->in.stream.framing() == qwtest::ModelFraming::Program;
}

size_t Model::expectedCount() const { return m_pImpl->in.stream.expectedCount(); }

void Model::check(const std::vector<qwtest::Bytes>& vecGot) const {
    const ModelInput& in = m_pImpl->in;
    std::string strWrong = in.stream.check(vecGot, true);
    if (!strWrong.empty()) {
        std::fprintf(stderr, "oracle: %s (%s stream of %zu bytes, %zu bursts)\n", strWrong.c_str(),
                     qwtest::modelFramingName(in.stream.framing()), in.stream.wire().size(),
                     in.stream.bursts().size());
    }
    FUZZ_CHECK(strWrong.empty());
}

}  // namespace qwfuzz
