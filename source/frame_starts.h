// What the bytes behind a possible frame start say about it. Before a
// framing is recognised, and for bytes nothing has examined, a frame start is
// believed only when the start behind it confirms it; these tests read the
// buffered bytes and say yes, no, or that the deciding bytes have not arrived.
// A deciding byte that could only lie beyond the parse buffer never arrives:
// the answer is then no.
#ifndef QW_FRAME_STARTS_H
#define QW_FRAME_STARTS_H

#include <bitset>
#include <cstdint>

namespace framestarts {

enum class Verdict { No, Yes, NeedMore };

constexpr uint8_t kDollar = 0x24;
constexpr uint8_t kRtpV2Plain = 0x80;
constexpr uint32_t kBufSize = 65528;  // the largest parse buffer

inline uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }

inline uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// ulNeed bytes from offset 0 of a buffer of ulBufSize bytes must be there
// to decide.
inline bool beyondBuffer(uint32_t ulNeed, uint32_t ulBufSize) { return ulNeed > ulBufSize; }

// What a start behind a '$' frame that could only lie beyond the parse
// buffer says: nothing (No), or, for the second start behind it, that the
// frame cannot be refuted (Yes).
enum class OutOfReach { No, SecondIsYes };

// The '$' frame at ulAt is followed by two more '$' frame starts with low
// channel numbers (as interleaved streams use): payload bytes of a program
// stream hold '$' 00 often enough that one start behind is no evidence.
// Where the bytes that decide have not arrived, *pulNeed (when given) says
// how many bytes from the buffer start decide the next step.
inline Verdict dollarConfirmed(const uint8_t* pcBuf, uint32_t ulBuffered, uint32_t ulBufSize,
                               uint32_t ulAt, uint32_t* pulNeed = nullptr,
                               OutOfReach eOutOfReach = OutOfReach::No) {
    uint32_t ulNext = ulAt;
    for (int iStep = 0; iStep < 2; ++iStep) {
        ulNext += 4 + be16(pcBuf + ulNext + 2);
        uint32_t ulNeed = ulNext + (iStep == 0 ? 4 : 2);
        if (beyondBuffer(ulNeed, ulBufSize)) {
            return iStep == 1 && eOutOfReach == OutOfReach::SecondIsYes ? Verdict::Yes : Verdict::No;
        }
        if (ulNeed > ulBuffered) {
            if (pulNeed != nullptr) *pulNeed = ulNeed;
            return Verdict::NeedMore;
        }
        if (pcBuf[ulNext] != kDollar || pcBuf[ulNext + 1] >= 0x10) return Verdict::No;
    }
    return Verdict::Yes;
}

// An RTP packet holds at least its 12-byte fixed header.
constexpr uint32_t kMinRtpLen = 12;

// The length-prefixed RTP packet at ulAt is followed by another one (0x80
// two bytes into the start behind it); both lengths can hold an RTP header.
inline Verdict prefixedConfirmed(const uint8_t* pcBuf, uint32_t ulBuffered, uint32_t ulBufSize,
                                 uint32_t ulAt, uint32_t* pulNeed = nullptr) {
    uint32_t ulLen = be16(pcBuf + ulAt);
    if (ulLen < kMinRtpLen) return Verdict::No;
    uint32_t ulNext = ulAt + 2 + ulLen;
    if (beyondBuffer(ulNext + 3, ulBufSize)) return Verdict::No;
    if (ulNext + 3 > ulBuffered) {
        if (pulNeed != nullptr) *pulNeed = ulNext + 3;
        return Verdict::NeedMore;
    }
    return pcBuf[ulNext + 2] == kRtpV2Plain && be16(pcBuf + ulNext) >= kMinRtpLen ? Verdict::Yes
                                                                                 : Verdict::No;
}

// Stronger: the packet behind carries the same SSRC, as consecutive packets
// of one stream do. ulAt + 14 bytes must be buffered.
inline Verdict prefixedChained(const uint8_t* pcBuf, uint32_t ulBuffered, uint32_t ulBufSize,
                               uint32_t ulAt, uint32_t* pulNeed = nullptr) {
    uint32_t ulNext = ulAt + 2 + be16(pcBuf + ulAt);
    if (beyondBuffer(ulNext + 14, ulBufSize)) return Verdict::No;
    if (ulNext + 14 > ulBuffered) {
        if (pulNeed != nullptr) *pulNeed = ulNext + 14;
        return Verdict::NeedMore;
    }
    return pcBuf[ulNext + 2] == kRtpV2Plain && be32(pcBuf + ulNext + 10) == be32(pcBuf + ulAt + 10)
               ? Verdict::Yes
               : Verdict::No;
}

inline bool isStartCodePrefix(const uint8_t* p) { return p[0] == 0x00 && p[1] == 0x00 && p[2] == 0x01; }

// A program stream start at ulAt: a well-formed pack header (MPEG-2 or
// MPEG-1), system header or program stream map, with a start code of the
// program stream right behind it.
//
//   MPEG-2 pack header, 14 bytes + stuffing:
//   00 00 01 BA | 01 SCR marker SCR marker SCR marker SCRext marker |
//   mux rate (22 bits) marker marker | reserved (5) stuffing length (3)
inline Verdict programStreamStart(const uint8_t* pcBuf, uint32_t ulBuffered, uint32_t ulBufSize,
                                  uint32_t ulAt) {
    const uint8_t* p = pcBuf + ulAt;
    uint32_t ulAvail = ulBuffered - ulAt;
    if (ulAvail < 4) return Verdict::NeedMore;
    if (!isStartCodePrefix(p) || p[3] < 0xBA || p[3] > 0xBC) return Verdict::No;
    uint32_t ulHead;
    if (p[3] == 0xBA) {
        if (ulAvail < 5) return Verdict::NeedMore;
        if ((p[4] & 0xC4) == 0x44) {
            if (ulAvail < 14) return Verdict::NeedMore;
            if ((p[6] & 0x04) == 0 || (p[8] & 0x04) == 0 || (p[9] & 0x01) == 0 ||
                (p[12] & 0x03) != 0x03) {
                return Verdict::No;
            }
            ulHead = 14 + (p[13] & 0x07);
        } else if ((p[4] & 0xF1) == 0x21) {
            if (ulAvail < 12) return Verdict::NeedMore;
            if ((p[6] & 0x01) == 0 || (p[8] & 0x01) == 0 || (p[9] & 0x80) == 0 ||
                (p[11] & 0x01) == 0) {
                return Verdict::No;
            }
            ulHead = 12;
        } else {
            return Verdict::No;
        }
    } else {
        if (ulAvail < 6) return Verdict::NeedMore;
        ulHead = 6 + be16(p + 4);
    }
    if (beyondBuffer(ulAt + ulHead + 4, ulBufSize)) return Verdict::No;
    if (ulAvail < ulHead + 4) return Verdict::NeedMore;
    return isStartCodePrefix(p + ulHead) && p[ulHead + 3] >= 0xB9 ? Verdict::Yes : Verdict::No;
}

// Where the frames that candidates before ulPackAt begin would end: one bit
// per offset for a '$' frame on a low even channel, one for an RTP packet
// behind its length. Built once per pack header, so that asking it of every
// candidate costs one pass over the bytes, not one per candidate.
struct FrameEnds {
    std::bitset<kBufSize + 1> bsDollar;
    std::bitset<kBufSize + 1> bsRtp;
    bool bBuilt = false;

    void build(const uint8_t* pcBuf, uint32_t ulPackAt) {
        bsDollar.reset();
        bsRtp.reset();
        bBuilt = true;
        for (uint32_t j = 0; j + 4 <= ulPackAt; ++j) {
            const uint8_t* pcJ = pcBuf + j;
            uint32_t ulDollarEnd = j + 4 + be16(pcJ + 2);
            if (pcJ[0] == kDollar && pcJ[1] < 0x10 && (pcJ[1] & 1) == 0 && ulDollarEnd < ulPackAt) {
                bsDollar.set(ulDollarEnd);
            }
            uint32_t ulRtpEnd = j + 2 + be16(pcJ);
            if (pcJ[2] == kRtpV2Plain && ulRtpEnd >= j + 14 && ulRtpEnd < ulPackAt) {
                bsRtp.set(ulRtpEnd);
            }
        }
    }
};

}  // namespace framestarts

#endif
