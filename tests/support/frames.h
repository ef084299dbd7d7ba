// Builders of the stream framings the source reads, and of RTP packets whose
// payload a receiver can verify.
#ifndef QW_TEST_FRAMES_H
#define QW_TEST_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace qwtest {

using Bytes = std::vector<uint8_t>;

// A header followed by the payload, written into a buffer sized once. The
// bytes are stored one by one: GCC 12 sees array-bounds and stringop-overflow
// faults that are not there in the inlined copy and insert routines of
// std::vector when frames are built from small constant payloads.
inline Bytes headerThenPayload(std::initializer_list<uint8_t> header, const Bytes& payload) {
    Bytes b(header.size() + payload.size());
    size_t i = 0;
    for (uint8_t c : header) b[i++] = c;
    for (uint8_t c : payload) b[i++] = c;
    return b;
}

// '$', channel, 16-bit big-endian length, payload.
inline Bytes dollarFrame(const Bytes& payload, uint8_t channel = 0) {
    return headerThenPayload({0x24, channel, (uint8_t)(payload.size() >> 8), (uint8_t)payload.size()},
                             payload);
}

// RFC 4571: 16-bit big-endian length, payload.
inline Bytes prefixedFrame(const Bytes& payload) {
    return headerThenPayload({(uint8_t)(payload.size() >> 8), (uint8_t)payload.size()}, payload);
}

// An RTP packet (first byte 0x80) of totalLen bytes (at least 12): sequence,
// timestamp, SSRC, then payload bytes derived from the sequence number.
inline Bytes rtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, size_t totalLen, uint8_t pt = 96) {
    if (totalLen < 12) totalLen = 12;
    Bytes b(totalLen);
    b[0] = 0x80;
    b[1] = pt;
    b[2] = (uint8_t)(seq >> 8);
    b[3] = (uint8_t)seq;
    for (int i = 0; i < 4; ++i) b[4 + i] = (uint8_t)(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) b[8 + i] = (uint8_t)(ssrc >> (24 - 8 * i));
    for (size_t i = 12; i < totalLen; ++i) b[i] = (uint8_t)(seq * 31u + i * 7u);
    return b;
}

// What a program stream begins with: an MPEG-2 pack header (14 bytes, no
// stuffing, its marker bits set) and the start code of the PES packet behind
// it (00 00 01 E0); 18 bytes.
inline Bytes packStart() {
    return {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01,
            0x01, 0x89, 0xC3, 0xF8, 0x00, 0x00, 0x01, 0xE0};
}

// A muxer's stream header: a system header (00 00 01 BB, 6 bytes of
// fields) and the pack start code behind it; 16 bytes.
inline Bytes systemHeaderStart() {
    return {0x00, 0x00, 0x01, 0xBB, 0x00, 0x06, 0x80, 0x01, 0x01, 0x04,
            0xE1, 0xFF, 0x00, 0x00, 0x01, 0xBA};
}

// The NAT probe as the peer receives it: '$' channel 0, length 24, then
// 0xFFFD, 24, 1, the first 16 bytes of the code (zero-padded), two zero bytes.
inline Bytes natProbe(const std::string& strCode) {
    Bytes b{0x24, 0x00, 0x00, 0x18, 0xFF, 0xFD, 0x00, 0x18, 0x00, 0x01};
    for (size_t i = 0; i < 16; ++i) b.push_back(i < strCode.size() ? (uint8_t)strCode[i] : 0);
    b.push_back(0);
    b.push_back(0);
    return b;
}

// Bytes that no framing and no resynchronisation candidate can place: no
// '$' (0x24), no 0x80, no zero byte, so no pack start code either; the same
// for the same seed.
inline Bytes unplaceable(size_t n, uint32_t ulSeed) {
    static const uint8_t kAlphabet[] = {0x11, 0x23, 0x3C, 0x5A, 0x7F, 0xC3, 0xFE};
    std::mt19937 gen(ulSeed);
    Bytes b(n);
    for (uint8_t& c : b) c = kAlphabet[gen() % sizeof kAlphabet];
    return b;
}

inline Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace qwtest

#endif
