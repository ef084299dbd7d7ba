/*
 * Builds and verifies packets whose payload follows from their own header, so a checker needs
 * neither the sent data nor the packets before. Writer and checker seed the generator alike from
 * SSRC and sequence number and compute the same bytes. The sender report and clock functions give
 * the matching RTCP side, with multi-byte fields in network byte order.
 */
#include "synthetic_rtp.h"

namespace qwtools {

namespace {

void putU16(std::vector<uint8_t>& vecOut, uint16_t usValue) {
    vecOut.push_back((uint8_t)(usValue >> 8));
    vecOut.push_back((uint8_t)usValue);
}

void putU32(std::vector<uint8_t>& vecOut, uint32_t ulValue) {
    for (int i = 3; i >= 0; --i) vecOut.push_back((uint8_t)(ulValue >> (8 * i)));
}

uint32_t getU32(const uint8_t* pc) {
    return ((uint32_t)pc[0] << 24) | ((uint32_t)pc[1] << 16) | ((uint32_t)pc[2] << 8) | pc[3];
}

// Replaces a forbidden value by its neighbour, which is never forbidden.
uint8_t allowedPayloadByte(uint8_t ucByte) {
    return isForbiddenPayloadByte(ucByte) ? (uint8_t)(ucByte + 1) : ucByte;
}

}  // namespace

uint64_t SeededRandom::next() {
    // The state advances by a constant and the rest only scrambles a copy, so a seed fixes the
    // whole series; unsigned overflow is part of the method.
    uint64_t z = (m_ullState += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

uint32_t SeededRandom::between(uint32_t ulLow, uint32_t ulHigh) {
    // Needs 64 bits: the full range 0 to 0xFFFFFFFF has a span of 2^32, which would be 0 in 32
    // bits. ulLow must not exceed ulHigh.
    uint64_t ullSpan = (uint64_t)ulHigh - ulLow + 1;
    return ulLow + (uint32_t)(next() % ullSpan);
}

bool isForbiddenPayloadByte(uint8_t ucByte) { return ucByte == 0x24 || ucByte == 0x80; }

bool isForbiddenGarbageByte(uint8_t ucByte) { return isForbiddenPayloadByte(ucByte) || ucByte == 0xBA; }

void fillSyntheticPayload(uint32_t ulSsrc, uint16_t usSeq, uint8_t* pcOut, size_t ulLen) {
    // The shift leaves the low 16 bits to the sequence number, so each pair has its own seed.
    // firstPayloadDifference must use the same seed and byte order.
    SeededRandom objPattern(((uint64_t)ulSsrc << 16) ^ usSeq ^ 0x5157u);
    size_t i = 0;
    while (i < ulLen) {
        uint64_t ullBits = objPattern.next();
        // Takes eight bytes from each value, lowest first; the second condition cuts the last
        // value short when ulLen is no multiple of 8.
        for (int k = 0; k < 8 && i < ulLen; ++k, ++i) {
            pcOut[i] = allowedPayloadByte((uint8_t)(ullBits >> (8 * k)));
        }
    }
}

void appendRtpPacket(std::vector<uint8_t>& vecOut, const RtpFields& stFields, size_t ulTotalLen) {
    // Keeps the payload length below from wrapping around.
    if (ulTotalLen < kRtpHeaderLen) ulTotalLen = kRtpHeaderLen;
    vecOut.push_back(0x80);
    vecOut.push_back((uint8_t)(stFields.ucPayloadType & 0x7F));
    putU16(vecOut, stFields.usSeq);
    putU32(vecOut, stFields.ulTimestamp);
    putU32(vecOut, stFields.ulSsrc);
    size_t ulAt = vecOut.size();
    // Resized before data() is taken, as growing may move the buffer.
    vecOut.resize(ulAt + ulTotalLen - kRtpHeaderLen);
    fillSyntheticPayload(stFields.ulSsrc, stFields.usSeq, vecOut.data() + ulAt,
                         ulTotalLen - kRtpHeaderLen);
}

size_t firstPayloadDifference(uint32_t ulSsrc, uint16_t usSeq, const uint8_t* pcPayload, size_t ulLen) {
    SeededRandom objPattern(((uint64_t)ulSsrc << 16) ^ usSeq ^ 0x5157u);
    size_t i = 0;
    while (i < ulLen) {
        uint64_t ullBits = objPattern.next();
        for (int k = 0; k < 8 && i < ulLen; ++k, ++i) {
            if (pcPayload[i] != allowedPayloadByte((uint8_t)(ullBits >> (8 * k)))) return i;
        }
    }
    return ulLen;
}

std::string checkSyntheticRtp(const uint8_t* pcData, size_t ulLen, RtpFields* pstFields) {
    if (ulLen < kRtpHeaderLen) return "shorter than an RTP header (" + std::to_string(ulLen) + " bytes)";
    if (pcData[0] != 0x80) return "first byte is not 0x80";
    RtpFields stFields;
    stFields.ucPayloadType = pcData[1] & 0x7F;
    stFields.usSeq = (uint16_t)((pcData[2] << 8) | pcData[3]);
    stFields.ulTimestamp = getU32(pcData + 4);
    stFields.ulSsrc = getU32(pcData + 8);
    // Filled even when the payload then proves wrong, but not after the two header failures above.
    if (pstFields != nullptr) *pstFields = stFields;
    size_t ulPayload = ulLen - kRtpHeaderLen;
    size_t ulAt = firstPayloadDifference(stFields.ulSsrc, stFields.usSeq, pcData + kRtpHeaderLen, ulPayload);
    if (ulAt != ulPayload) {
        return "payload differs at byte " + std::to_string(ulAt) + " of packet " + std::to_string(stFields.usSeq);
    }
    return std::string();
}

void appendSenderReport(std::vector<uint8_t>& vecOut, const SenderReport& stReport) {
    vecOut.push_back(0x80);  // version 2, no padding, no report blocks
    vecOut.push_back(200);   // SR
    // RTCP gives its length in 32-bit words minus one: 28 / 4 - 1 = 6.
    putU16(vecOut, (uint16_t)(kSenderReportLen / 4 - 1));
    putU32(vecOut, stReport.ulSsrc);
    putU32(vecOut, stReport.ulNtpSeconds);
    putU32(vecOut, stReport.ulNtpFraction);
    putU32(vecOut, stReport.ulRtpTimestamp);
    putU32(vecOut, stReport.ulPacketCount);
    putU32(vecOut, stReport.ulOctetCount);
}

// For 135000 ticks that is 1 second and a remainder of 45000, giving the fraction 0x80000000. The
// remainder is below 90000, so the shift by 32 fits in 64 bits.
void ntpTimeOfTicks(uint64_t ullTicks, uint32_t& ulSeconds, uint32_t& ulFraction) {
    ulSeconds = kNtpClockOrigin + (uint32_t)(ullTicks / kRtpClockRate);
    ulFraction = (uint32_t)(((ullTicks % kRtpClockRate) << 32) / kRtpClockRate);
}

}  // namespace qwtools
