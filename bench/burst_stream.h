// The camera-like stream of the burst benchmark: every 40 ms one video frame
// sent as a burst of 14 RFC 4571 packets of 1400 bytes (about 4 Mbit/s).
// Packet n of stream s is a function of (s, n) alone, so that a receiver can
// check every packet it is handed, byte for byte, against the one sent.
#ifndef QW_BENCH_BURST_STREAM_H
#define QW_BENCH_BURST_STREAM_H

#include <cstdint>
#include <cstring>

namespace qwbench {

constexpr uint32_t kBurstPackets = 14;
constexpr uint32_t kBurstRtpSize = 1400;
constexpr uint32_t kBurstFrameLen = 2 + kBurstRtpSize;
constexpr double kBurstInterval = 0.040;

// RTP packet n of stream s: sequence number n, one timestamp per burst
// (90 kHz, 25 frames a second), the marker on a burst's last packet, SSRC s.
// The payload looks like H.264 in FU-A: an FU indicator and header, then
// bytes that hold start codes, '$' and 0x80 among everything else.
inline void writeBurstRtp(uint8_t* p, uint32_t ulStream, uint32_t ulPacket) {
    const uint32_t ulBurst = ulPacket / kBurstPackets;
    const uint32_t ulInBurst = ulPacket % kBurstPackets;
    const uint32_t ulTs = ulBurst * 3600u;
    p[0] = 0x80;
    p[1] = (uint8_t)(96 | (ulInBurst == kBurstPackets - 1 ? 0x80 : 0));
    p[2] = (uint8_t)(ulPacket >> 8);
    p[3] = (uint8_t)ulPacket;
    for (int i = 0; i < 4; ++i) p[4 + i] = (uint8_t)(ulTs >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = (uint8_t)(ulStream >> (24 - 8 * i));
    p[12] = 0x7C;  // FU-A, NRI 3
    p[13] = (uint8_t)(0x05 | (ulInBurst == 0 ? 0x80 : 0) | (ulInBurst == kBurstPackets - 1 ? 0x40 : 0));
    uint32_t ulSeed = ulStream * 2654435761u + ulPacket;
    for (uint32_t i = 14; i < kBurstRtpSize; ++i) {
        ulSeed = ulSeed * 1103515245u + 12345u;
        p[i] = (uint8_t)(ulSeed >> 16);
    }
    // Start codes, '$' and RTP-like bytes at places that move with n.
    const uint32_t ulAt = 16 + (ulPacket * 37u) % (kBurstRtpSize - 40);
    const uint8_t acMarks[] = {0x00, 0x00, 0x01, 0x24, 0x00, 0x00, 0x00, 0x01, 0x80, 0x60};
    std::memcpy(p + ulAt, acMarks, sizeof acMarks);
}

// The RFC 4571 frame of packet n: a 16-bit length, then the packet.
inline void writeBurstFrame(uint8_t* p, uint32_t ulStream, uint32_t ulPacket) {
    p[0] = (uint8_t)(kBurstRtpSize >> 8);
    p[1] = (uint8_t)kBurstRtpSize;
    writeBurstRtp(p + 2, ulStream, ulPacket);
}

// What a receiver checks on each packet of one stream: the stream is taken
// from the first packet's SSRC; every packet must be the next one of that
// stream (sequence number and length, or, with bFull, every byte).
struct BurstCheck {
    bool bFull = false;
    bool bStarted = false;
    uint32_t ulStream = 0;
    uint64_t ullPackets = 0;
    uint64_t ullErrors = 0;
    uint8_t acExpect[kBurstRtpSize];

    void see(const uint8_t* p, uint32_t ulLen) {
        if (!bStarted && ulLen >= 12) {
            ulStream = ((uint32_t)p[8] << 24) | ((uint32_t)p[9] << 16) | ((uint32_t)p[10] << 8) | p[11];
            bStarted = true;
        }
        const uint32_t ulPacket = (uint32_t)ullPackets++;
        if (ulLen != kBurstRtpSize) {
            ++ullErrors;
            return;
        }
        if (bFull) {
            writeBurstRtp(acExpect, ulStream, ulPacket);
            if (std::memcmp(acExpect, p, kBurstRtpSize) != 0) ++ullErrors;
        } else if (p[2] != (uint8_t)(ulPacket >> 8) || p[3] != (uint8_t)ulPacket) {
            ++ullErrors;
        }
    }
};

}  // namespace qwbench

#endif
