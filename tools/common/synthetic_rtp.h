// The synthetic RTP stream that the feeder sends and that tests verify: RTP
// packets whose payload is a pattern computed from the SSRC and sequence
// number, RTCP sender reports, and garbage bursts. Everything is derived
// from a seed with a generator of our own, so that the same options give
// the same bytes on every platform.
#ifndef QW_TOOLS_SYNTHETIC_RTP_H
#define QW_TOOLS_SYNTHETIC_RTP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qwtools {

// splitmix64: small, fast, and fully defined, unlike the distributions of
// the standard library.
class SeededRandom {
public:
    explicit SeededRandom(uint64_t ullSeed) : m_ullState(ullSeed) {}
    uint64_t next();
    // A value from ulLow to ulHigh inclusive (the slight modulo bias is of
    // no concern for test streams).
    uint32_t between(uint32_t ulLow, uint32_t ulHigh);

private:
    uint64_t m_ullState;
};

constexpr size_t kRtpHeaderLen = 12;
constexpr size_t kSenderReportLen = 28;
constexpr uint32_t kRtpClockRate = 90000;
// The synthetic sender's clock starts at 2000-01-01 00:00:00 (NTP seconds).
constexpr uint32_t kNtpClockOrigin = 3155673600U;

struct RtpFields {
    uint8_t ucPayloadType = 96;
    uint16_t usSeq = 0;
    uint32_t ulTimestamp = 0;
    uint32_t ulSsrc = 0;
};

// Payload bytes are never 0x24 ('$') nor 0x80 (the first byte of an RTP
// header), so no false frame start can appear inside a frame.
bool isForbiddenPayloadByte(uint8_t ucByte);
// Garbage bytes additionally avoid 0xBA, so a burst never holds the
// program-stream pack start code 00 00 01 BA either.
bool isForbiddenGarbageByte(uint8_t ucByte);

// Writes the ulLen payload bytes of the packet with this SSRC and sequence.
void fillSyntheticPayload(uint32_t ulSsrc, uint16_t usSeq, uint8_t* pcOut, size_t ulLen);

// Appends an RTP packet of ulTotalLen bytes (at least the 12-byte header):
// version 2, no padding, extension, CSRC or marker, then the payload.
void appendRtpPacket(std::vector<uint8_t>& vecOut, const RtpFields& stFields, size_t ulTotalLen);

// The offset of the first of the ulLen payload bytes that is not the
// synthetic payload of this SSRC and sequence number, or ulLen when all are.
size_t firstPayloadDifference(uint32_t ulSsrc, uint16_t usSeq, const uint8_t* pcPayload, size_t ulLen);

// Checks that the bytes are an RTP packet of this stream's kind (version 2,
// plain header) with the synthetic payload for its SSRC and sequence number.
// Returns an empty string when they are, else what is wrong; fills pstFields
// from the header when it is given. Allocates only to say what is wrong.
std::string checkSyntheticRtp(const uint8_t* pcData, size_t ulLen, RtpFields* pstFields);

struct SenderReport {
    uint32_t ulSsrc = 0;
    uint32_t ulNtpSeconds = 0;
    uint32_t ulNtpFraction = 0;
    uint32_t ulRtpTimestamp = 0;
    uint32_t ulPacketCount = 0;
    uint32_t ulOctetCount = 0;
};

// Appends the 28-byte RTCP sender report (RFC 3550 section 6.4.1, no
// report blocks).
void appendSenderReport(std::vector<uint8_t>& vecOut, const SenderReport& stReport);

// The synthetic clock's NTP time after ullTicks of the 90 kHz media clock.
void ntpTimeOfTicks(uint64_t ullTicks, uint32_t& ulSeconds, uint32_t& ulFraction);

}  // namespace qwtools

#endif
