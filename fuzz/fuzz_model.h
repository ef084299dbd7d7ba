// The fuzz targets' oracle: a stream of intact frames and clean garbage
// (tests/e2e/stream_model.h) built from the input as a recipe, with the cuts
// at which it arrives. A made-up packet, a lost frame or a pass-through that
// differs from the stream fails the input.
//
// Recipe layout (missing bytes read as 0):
//
//   byte 0     framing: v % 3 ('$' frames, RFC 4571, program stream)
//   bytes 1-2  seed of the frames' and the garbage's bytes
//   byte 3     low 3 bits: number of cut gaps (0: the stream whole)
//   2 each     cut gaps, big-endian (0 is taken as 1); the stream arrives
//              in pieces of these sizes in turn
//   3 each     items, at most kMaxItems: an operation byte v, then a
//              16-bit length n:
//                v % 4 == 0, 1  a frame of n % 1600 bytes
//                v % 4 == 2     a frame of n bytes (up to the largest)
//                v % 4 == 3     a burst of n % 700 + 1 garbage bytes
//   then the closing frames
#ifndef QW_FUZZ_MODEL_H
#define QW_FUZZ_MODEL_H

#include <vector>

#include "fuzz_support.h"
#include "stream_model.h"

namespace qwfuzz {

constexpr int kMaxItems = 40;

struct ModelInput {
    qwtest::ModelStream stream;
    std::vector<uint32_t> vecGaps;
};

inline ModelInput modelInput(const uint8_t* pData, size_t ulSize) {
    Reader rd(pData, ulSize);
    qwtest::ModelFraming e = (qwtest::ModelFraming)(rd.u8() % 3);
    uint32_t ulSeed = rd.u16();
    ModelInput in{qwtest::ModelStream(e, ulSeed), {}};
    uint32_t ulGaps = rd.u8() & 7;
    for (uint32_t i = 0; i < ulGaps; ++i) {
        uint32_t ulGap = rd.u16();
        in.vecGaps.push_back(ulGap == 0 ? 1 : ulGap);
    }
    for (int i = 0; i < kMaxItems && rd.restLen() >= 3; ++i) {
        uint8_t ucOp = rd.u8();
        uint32_t ulLen = rd.u16();
        switch (ucOp % 4) {
            case 0:
            case 1: in.stream.frame(ulLen % 1600); break;
            case 2: in.stream.frame(ulLen); break;
            default: in.stream.burst(ulLen % 700 + 1); break;
        }
    }
    in.stream.finish();
    return in;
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
