// Byte streams the benchmark sends: whole '$'-interleaved or RFC 4571 frames
// carrying RTP packets, or an MPEG program stream; and the sequence check
// that every receiver runs on what it delivers.
#ifndef QW_BENCH_STREAMS_H
#define QW_BENCH_STREAMS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "program_stream.h"

namespace qwbench {

enum class Framing { Dollar, Rfc4571, ProgramStream };

inline const char* framingName(Framing e) {
    switch (e) {
        case Framing::Dollar: return "dollar";
        case Framing::Rfc4571: return "rfc4571";
        case Framing::ProgramStream: return "ps";
    }
    return "?";
}

inline size_t headerLen(Framing e) { return e == Framing::Dollar ? 4 : e == Framing::Rfc4571 ? 2 : 0; }

// A buffer of whole frames. The RTP sequence numbers are rewritten before
// each pass, so that a stream sent pass after pass counts up without a jump.
struct FrameStream {
    Framing eFraming = Framing::Dollar;
    size_t ulPayload = 0;   // RTP packet size, header included
    size_t ulFrameLen = 0;  // framing header + payload (0: program stream)
    std::vector<uint8_t> vecBytes;
    uint16_t usNextSeq = 0;

    size_t frames() const { return ulFrameLen == 0 ? 0 : vecBytes.size() / ulFrameLen; }

    // Numbers the next pass: frame i carries usNextSeq + i.
    void renumber() {
        if (ulFrameLen == 0) return;
        size_t ulHead = headerLen(eFraming);
        for (size_t ulOff = 0; ulOff + ulFrameLen <= vecBytes.size(); ulOff += ulFrameLen) {
            vecBytes[ulOff + ulHead + 2] = (uint8_t)(usNextSeq >> 8);
            vecBytes[ulOff + ulHead + 3] = (uint8_t)usNextSeq;
            ++usNextSeq;
        }
    }
};

// One RTP packet of ulSize bytes (at least 12) with the given SSRC.
inline void writeRtp(uint8_t* p, size_t ulSize, uint16_t usSeq, uint32_t ulTs, uint32_t ulSsrc) {
    p[0] = 0x80;
    p[1] = 96;
    p[2] = (uint8_t)(usSeq >> 8);
    p[3] = (uint8_t)usSeq;
    for (int i = 0; i < 4; ++i) p[4 + i] = (uint8_t)(ulTs >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = (uint8_t)(ulSsrc >> (24 - 8 * i));
    for (size_t i = 12; i < ulSize; ++i) p[i] = (uint8_t)(i * 7u + 3u);
}

inline void writeFrameHeader(uint8_t* p, Framing e, size_t ulPayload) {
    if (e == Framing::Dollar) {
        p[0] = 0x24;
        p[1] = 0;
        p[2] = (uint8_t)(ulPayload >> 8);
        p[3] = (uint8_t)ulPayload;
    } else {
        p[0] = (uint8_t)(ulPayload >> 8);
        p[1] = (uint8_t)ulPayload;
    }
}

// About ulTargetBytes of whole frames (at least 8 frames).
inline FrameStream buildFrames(Framing e, size_t ulPayload, size_t ulTargetBytes, uint32_t ulSsrc = 0x51A7C0DE) {
    FrameStream s;
    s.eFraming = e;
    s.ulPayload = ulPayload;
    if (e == Framing::ProgramStream) {
        s.vecBytes = buildProgramStream(ulTargetBytes);
        return s;
    }
    s.ulFrameLen = headerLen(e) + ulPayload;
    size_t ulFrames = ulTargetBytes / s.ulFrameLen;
    if (ulFrames < 8) ulFrames = 8;
    s.vecBytes.resize(ulFrames * s.ulFrameLen);
    for (size_t i = 0; i < ulFrames; ++i) {
        uint8_t* p = s.vecBytes.data() + i * s.ulFrameLen;
        writeFrameHeader(p, e, ulPayload);
        writeRtp(p + headerLen(e), ulPayload, (uint16_t)i, (uint32_t)(i * 3000), ulSsrc);
    }
    return s;
}

// Checks that delivered RTP packets count up by one.
struct SeqCheck {
    bool bStarted = false;
    uint16_t usExpect = 0;
    uint64_t ullGaps = 0;     // packets missing or out of order
    uint64_t ullBadLen = 0;   // packets of the wrong length
    size_t ulWantLen = 0;     // 0: do not check the length

    void see(const uint8_t* p, uint32_t ulLen) {
        if (ulWantLen != 0 && ulLen != ulWantLen) ++ullBadLen;
        if (ulLen < 4) return;
        uint16_t usSeq = (uint16_t)(((unsigned)p[2] << 8) | p[3]);
        if (bStarted && usSeq != usExpect) ullGaps += (uint16_t)(usSeq - usExpect);
        bStarted = true;
        usExpect = (uint16_t)(usSeq + 1);
    }
};

// Checks that the bytes a pass-through delivers, laid end to end, are the
// stream as sent from its first byte on, pass after pass.
struct ByteCheck {
    const std::vector<uint8_t>* pvecStream = nullptr;
    size_t ulAt = 0;
    uint64_t ullBadPackets = 0;  // packets whose bytes differ from those sent

    void see(const uint8_t* p, uint32_t ulLen) {
        const std::vector<uint8_t>& vec = *pvecStream;
        bool bSame = true;
        while (ulLen > 0) {
            size_t ulRun = vec.size() - ulAt < ulLen ? vec.size() - ulAt : ulLen;
            if (std::memcmp(p, vec.data() + ulAt, ulRun) != 0) bSame = false;
            p += ulRun;
            ulLen -= (uint32_t)ulRun;
            ulAt = (ulAt + ulRun) % vec.size();
        }
        if (!bSame) ++ullBadPackets;
    }
};

// What a receiver of a FrameStream checks: the sequence and length of framed
// packets, or every byte of a pass-through.
struct DeliveryCheck {
    SeqCheck objSeq;
    ByteCheck objBytes;
    bool bBytes = false;

    explicit DeliveryCheck(const FrameStream& s) {
        bBytes = s.eFraming == Framing::ProgramStream;
        objBytes.pvecStream = &s.vecBytes;
        objSeq.ulWantLen = s.ulPayload;
    }
    void see(const uint8_t* p, uint32_t ulLen) {
        if (bBytes) objBytes.see(p, ulLen);
        else objSeq.see(p, ulLen);
    }
    uint64_t errors() const { return objSeq.ullGaps + objSeq.ullBadLen + objBytes.ullBadPackets; }
};

}  // namespace qwbench

#endif
