// The fuzz targets' oracle: a stream of intact frames and clean garbage
// (tests/e2e/stream_model.h) built from the input as a recipe, with the cuts
// at which it arrives. A made-up packet, a lost frame or a pass-through that
// differs from the stream fails the input.
//
// Recipe layout (missing bytes read as 0):
//
//   byte 0     framing: v % 3 ('$' frames, RFC 4571, program stream)
//   bytes 1-2  seed of the frames' and the garbage's bytes
//   byte 3     low 3 bits: number of cut gaps (0: none)
//   2 each     cut gaps, big-endian (0 is taken as 1): cuts at these
//              distances in turn, all through the stream
//   3 each     items, at most kMaxItems: an operation byte v, then a
//              16-bit length n:
//                v % 4 == 0, 1  a frame of n % 1600 bytes
//                v % 4 == 2     a frame of n bytes (up to the largest)
//                v % 4 == 3     a burst of n % 700 + 1 garbage bytes
//              and with v >> 3 = k > 0, a cut k bytes into the item
//   then the closing frames
// The stream arrives in pieces that end at the cuts (each as large as the
// buffer's room allows).
#ifndef QW_FUZZ_MODEL_H
#define QW_FUZZ_MODEL_H

#include <algorithm>
#include <vector>

#include "fuzz_support.h"
#include "stream_model.h"

namespace qwfuzz {

constexpr int kMaxItems = 40;

struct ModelInput {
    qwtest::ModelStream stream;
    std::vector<size_t> vecCuts;  // ascending offsets into stream.wire()
};

inline ModelInput modelInput(const uint8_t* pData, size_t ulSize) {
    Reader rd(pData, ulSize);
    qwtest::ModelFraming e = (qwtest::ModelFraming)(rd.u8() % 3);
    uint32_t ulSeed = rd.u16();
    ModelInput in{qwtest::ModelStream(e, ulSeed), {}};
    std::vector<uint32_t> vecGaps;
    uint32_t ulGaps = rd.u8() & 7;
    for (uint32_t i = 0; i < ulGaps; ++i) {
        uint32_t ulGap = rd.u16();
        vecGaps.push_back(ulGap == 0 ? 1 : ulGap);
    }
    std::vector<size_t> vecCuts;
    for (int i = 0; i < kMaxItems && rd.restLen() >= 3; ++i) {
        uint8_t ucOp = rd.u8();
        uint32_t ulLen = rd.u16();
        size_t ulAt = in.stream.size();
        switch (ucOp % 4) {
            case 0:
            case 1: in.stream.frame(ulLen % 1600); break;
            case 2: in.stream.frame(ulLen); break;
            default: in.stream.burst(ulLen % 700 + 1); break;
        }
        if ((ucOp >> 3) != 0) vecCuts.push_back(std::min(ulAt + (ucOp >> 3), in.stream.size()));
    }
    in.stream.finish();
    size_t ulEnd = in.stream.size();
    for (size_t ulAt = 0, k = 0; !vecGaps.empty() && vecCuts.size() < 4096;) {
        ulAt += vecGaps[k++ % vecGaps.size()];
        if (ulAt >= ulEnd) break;
        vecCuts.push_back(ulAt);
    }
    std::sort(vecCuts.begin(), vecCuts.end());
    vecCuts.erase(std::unique(vecCuts.begin(), vecCuts.end()), vecCuts.end());
    while (!vecCuts.empty() && vecCuts.back() >= ulEnd) vecCuts.pop_back();
    in.vecCuts = vecCuts;
    return in;
}

// The length of the piece from ulPos: up to the next cut, or the end.
inline size_t pieceFrom(const ModelInput& in, size_t ulPos) {
    auto it = std::upper_bound(in.vecCuts.begin(), in.vecCuts.end(), ulPos);
    return (it == in.vecCuts.end() ? in.stream.size() : *it) - ulPos;
}

// Fails the input when the packets are not what a host must get.
inline void checkModel(const ModelInput& in, const std::vector<qwtest::Bytes>& vecGot) {
    std::string strWrong = in.stream.check(vecGot, true);
    if (!strWrong.empty()) {
        std::fprintf(stderr, "oracle: %s (%s stream of %zu bytes, %zu bursts)\n", strWrong.c_str(),
                     qwtest::modelFramingName(in.stream.framing()), in.stream.wire().size(),
                     in.stream.bursts().size());
    }
    FUZZ_CHECK(strWrong.empty());
}

}  // namespace qwfuzz

#endif
