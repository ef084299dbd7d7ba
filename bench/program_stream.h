// An MPEG-2 program stream (ISO/IEC 13818-1) as a muxer writes one: packs of
// 2048 bytes, each a pack header followed by one PES packet of video, the
// first pack of the stream with a system header between them. The SCR and
// PTS count up from pack to pack, and the PES payloads look like H.264 in
// Annex B: NAL start codes, '$' and 0x80 bytes among everything else, so the
// bytes a pass-through delivers hold what a real stream holds.
//
//   pack header (14 bytes, no stuffing):
//   00 00 01 BA | 01 SCR[32..30] 1 SCR[29..28] | SCR[27..20] |
//   SCR[19..15] 1 SCR[14..13] | SCR[12..5] | SCR[4..0] 1 ext[8..7] |
//   ext[6..0] 1 | mux rate (22 bits) 1 1 | 11111 stuffing length (3 bits)
//
//   system header: 00 00 01 BB | header length | 1 rate bound (22) 1 |
//   audio bound (6) fixed CSPS | audio lock video lock 1 video bound (5) |
//   packet rate restriction 1111111 | per stream: id, 11 scale size bound (13)
//
//   PES packet: 00 00 01 E0 | packet length | 10 00 0 1 0 0 | PTS only |
//   header data length 5 | 0010 PTS[32..30] 1 | PTS[29..15] 1 | PTS[14..0] 1
#ifndef QW_BENCH_PROGRAM_STREAM_H
#define QW_BENCH_PROGRAM_STREAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qwbench {

constexpr size_t kPackSize = 2048;
constexpr uint32_t kPsMuxRate = 10000;  // units of 50 bytes/s: 4 Mbit/s

inline void writePackHeader(uint8_t* p, uint64_t ullScr27) {
    const uint64_t ullBase = ullScr27 / 300, ullExt = ullScr27 % 300;
    p[0] = 0x00;
    p[1] = 0x00;
    p[2] = 0x01;
    p[3] = 0xBA;
    p[4] = (uint8_t)(0x44 | ((ullBase >> 27) & 0x38) | ((ullBase >> 28) & 0x03));
    p[5] = (uint8_t)(ullBase >> 20);
    p[6] = (uint8_t)(((ullBase >> 12) & 0xF8) | 0x04 | ((ullBase >> 13) & 0x03));
    p[7] = (uint8_t)(ullBase >> 5);
    p[8] = (uint8_t)(((ullBase << 3) & 0xF8) | 0x04 | ((ullExt >> 7) & 0x03));
    p[9] = (uint8_t)(((ullExt << 1) & 0xFE) | 0x01);
    p[10] = (uint8_t)(kPsMuxRate >> 14);
    p[11] = (uint8_t)(kPsMuxRate >> 6);
    p[12] = (uint8_t)(((kPsMuxRate << 2) & 0xFC) | 0x03);
    p[13] = 0xF8;
}

constexpr size_t kSystemHeaderLen = 6 + 9;

inline void writeSystemHeader(uint8_t* p) {
    const uint8_t acHeader[kSystemHeaderLen] = {
        0x00, 0x00, 0x01, 0xBB, 0x00, 0x09,
        (uint8_t)(0x80 | (kPsMuxRate >> 15)), (uint8_t)(kPsMuxRate >> 7), (uint8_t)(((kPsMuxRate << 1) & 0xFE) | 1),
        0x00,        // no audio, variable rate, not constrained
        0xE1,        // audio and video locked, one video stream
        0x7F,        // no packet rate restriction
        0xE0, 0xE0, 0xE8};  // video stream 0xE0: buffer bound 232 x 1024 bytes
    for (size_t i = 0; i < kSystemHeaderLen; ++i) p[i] = acHeader[i];
}

inline void writePts(uint8_t* p, uint64_t ullPts) {
    p[0] = (uint8_t)(0x21 | ((ullPts >> 29) & 0x0E));
    p[1] = (uint8_t)(ullPts >> 22);
    p[2] = (uint8_t)(((ullPts >> 14) & 0xFE) | 0x01);
    p[3] = (uint8_t)(ullPts >> 7);
    p[4] = (uint8_t)(((ullPts << 1) & 0xFE) | 0x01);
}

// At least ulTargetBytes of whole packs (at least two). The stream ends on a
// pack boundary, so that it can be sent pass after pass.
inline std::vector<uint8_t> buildProgramStream(size_t ulTargetBytes) {
    size_t ulPacks = (ulTargetBytes + kPackSize - 1) / kPackSize;
    if (ulPacks < 2) ulPacks = 2;
    std::vector<uint8_t> vec(ulPacks * kPackSize);
    // A pack lasts as long as its 2048 bytes take at the mux rate.
    const uint64_t ullScrPerPack = 27000000ull * kPackSize / (kPsMuxRate * 50ull);
    uint32_t ulSeed = 0x2545F491u;
    for (size_t ulPack = 0; ulPack < ulPacks; ++ulPack) {
        uint8_t* p = vec.data() + ulPack * kPackSize;
        writePackHeader(p, ulPack * ullScrPerPack);
        size_t ulAt = 14;
        if (ulPack == 0) {
            writeSystemHeader(p + ulAt);
            ulAt += kSystemHeaderLen;
        }
        const size_t ulPesLen = kPackSize - ulAt;
        p[ulAt + 0] = 0x00;
        p[ulAt + 1] = 0x00;
        p[ulAt + 2] = 0x01;
        p[ulAt + 3] = 0xE0;
        p[ulAt + 4] = (uint8_t)((ulPesLen - 6) >> 8);
        p[ulAt + 5] = (uint8_t)(ulPesLen - 6);
        p[ulAt + 6] = 0x84;  // data aligned
        p[ulAt + 7] = 0x80;  // a PTS, nothing else
        p[ulAt + 8] = 5;
        writePts(p + ulAt + 9, 90000ull + ulPack * (ullScrPerPack / 300));
        // The payload: an access unit delimiter and a slice NAL unit, then
        // bytes that hold start codes, '$' and RTP-like bytes at places that
        // move from pack to pack.
        uint8_t* pcPayload = p + ulAt + 14;
        const size_t ulPayload = ulPesLen - 14;
        for (size_t i = 0; i < ulPayload; ++i) {
            ulSeed = ulSeed * 1103515245u + 12345u;
            pcPayload[i] = (uint8_t)(ulSeed >> 16);
        }
        const uint8_t acNal[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88};
        for (size_t i = 0; i < sizeof acNal; ++i) pcPayload[i] = acNal[i];
        const size_t ulMark = 64 + (ulPack * 211u) % (ulPayload - 128);
        const uint8_t acMarks[] = {0x00, 0x00, 0x01, 0x24, 0x00, 0x05, 0x80, 0x60, 0x00, 0x00, 0x03, 0x01};
        for (size_t i = 0; i < sizeof acMarks; ++i) pcPayload[ulMark + i] = acMarks[i];
    }
    return vec;
}

}  // namespace qwbench

#endif
