/*
 * Reads length-prefixed RTP packets from a file and hands each out as one framed unit, with a due
 * time when a clock rate is set. The factory runs the reader once through the whole file to
 * validate it, rewinds it and gives it to the unit source, which reads the same records again
 * while sending. For each unit the packet first moves the clock state, which then supplies both
 * the due time and the figures of a sender report. The header helpers index fixed offsets and rely
 * on the reader having refused packets under 12 bytes.
 */
#include "rtp_file_units.h"

#include <cerrno>
#include <cstring>

namespace qwfeeder {

namespace {

// The payload octets of an RTP packet for a sender report: without the
// header, its CSRCs and extension, and the padding.
uint64_t payloadOctets(const std::vector<uint8_t>& vecPacket) {
    // For a 100-byte packet whose first byte is 0xB1 (padding, extension, one CSRC), the header is
    // 12 + 4 = 16; an extension length of 1 word adds 4 + 4, making 24; a last byte of 4 is the
    // padding, so 72 octets remain.
    size_t ulHeader = qwtools::kRtpHeaderLen + 4 * (size_t)(vecPacket[0] & 0x0F);
    if ((vecPacket[0] & 0x10) != 0 && vecPacket.size() >= ulHeader + 4) {
        ulHeader += 4 + 4 * (size_t)((vecPacket[ulHeader + 2] << 8) | vecPacket[ulHeader + 3]);
    }
    size_t ulPadding = (vecPacket[0] & 0x20) != 0 ? vecPacket.back() : 0;
    // The sizes are unsigned, so a packet whose own fields claim more than it holds must give 0
    // here instead of a huge wrapped number.
    return vecPacket.size() > ulHeader + ulPadding ? vecPacket.size() - ulHeader - ulPadding : 0;
}

uint32_t ssrcOf(const std::vector<uint8_t>& vecPacket) {
    return ((uint32_t)vecPacket[8] << 24) | ((uint32_t)vecPacket[9] << 16) | ((uint32_t)vecPacket[10] << 8) |
           vecPacket[11];
}

uint32_t timestampOf(const std::vector<uint8_t>& vecPacket) {
    return ((uint32_t)vecPacket[4] << 24) | ((uint32_t)vecPacket[5] << 16) | ((uint32_t)vecPacket[6] << 8) |
           vecPacket[7];
}

}  // namespace

RtpRecordReader::RtpRecordReader(const std::string& strPath, FILE* pFile, uint32_t ulMaxPacket,
                                 const char* pszFraming)
    : m_strPath(strPath), m_pFile(pFile), m_ulMaxPacket(ulMaxPacket), m_pszFraming(pszFraming) {}

RtpRecordReader::~RtpRecordReader() { std::fclose(m_pFile); }

// The record number counts from 1, and m_ullRecords has not yet been raised for the failing
// record, hence the + 1. It returns false so that next() can return its result directly.
bool RtpRecordReader::fail(uint64_t ullAt, const std::string& strWhat) {
    m_strError = m_strPath + ": record " + std::to_string(m_ullRecords + 1) + " at byte " +
                 std::to_string(ullAt) + " " + strWhat;
    return false;
}

bool RtpRecordReader::next(std::vector<uint8_t>& vecPacket) {
    // An error is sticky: after a bad record the file position is no longer at a known boundary,
    // so reading resumes only after rewind().
    if (!m_strError.empty()) return false;
    const uint64_t ullAt = m_ullOffset;
    uint8_t acLength[2];
    size_t ulRead = std::fread(acLength, 1, 2, m_pFile);
    // A read error must be told apart before the count is judged, or a failure with 0 bytes read
    // would pass for a normal end.
    if (ulRead < 2 && std::ferror(m_pFile) != 0) {
        m_strError = "cannot read " + m_strPath + ": " + std::strerror(errno);
        return false;
    }
    if (ulRead == 0) return false;  // the end, between two records
    if (ulRead == 1) return fail(ullAt, "is cut short: the file ends inside its 2-byte length");
    // Big-endian: the bytes 05 78 give 1400.
    const uint32_t ulLen = ((uint32_t)acLength[0] << 8) | acLength[1];
    if (ulLen == 0) return fail(ullAt, "is empty (length 0), not an RTP packet");
    vecPacket.resize(ulLen);
    ulRead = std::fread(vecPacket.data(), 1, ulLen, m_pFile);
    if (ulRead < ulLen) {
        if (std::ferror(m_pFile) != 0) {
            m_strError = "cannot read " + m_strPath + ": " + std::strerror(errno);
            return false;
        }
        return fail(ullAt, "is cut short: its length says " + std::to_string(ulLen) + " bytes, the file ends after " +
                               std::to_string(ulRead));
    }
    if (ulLen < qwtools::kRtpHeaderLen) {
        return fail(ullAt, "holds " + std::to_string(ulLen) + " bytes, too few for an RTP packet (12)");
    }
    if ((vecPacket[0] >> 6) != 2) {
        return fail(ullAt, "is not an RTP packet: version " + std::to_string(vecPacket[0] >> 6) + ", not 2");
    }
    if (ulLen > m_ulMaxPacket) {
        return fail(ullAt, "holds " + std::to_string(ulLen) + " bytes, more than " + m_pszFraming + " carries (" +
                               std::to_string(m_ulMaxPacket) + ")");
    }
    // Offset and count move only once the record has passed every test, so a message names the
    // start of the bad record. After a first packet of 1400 bytes the next record is at 1402.
    m_ullOffset += 2 + ulLen;
    ++m_ullRecords;
    return true;
}

void RtpRecordReader::rewind() {
    std::rewind(m_pFile);
    m_ullOffset = 0;
    m_ullRecords = 0;
    m_strError.clear();
}

RtpFileUnits::RtpFileUnits(const FeederOptions& stOptions, std::unique_ptr<RtpRecordReader> pReader)
    : m_stOptions(stOptions), m_pReader(std::move(pReader)), m_objRandom(stOptions.ullSeed) {}

uint64_t RtpFileUnits::followClock(const std::vector<uint8_t>& vecPacket) {
    const uint32_t ulSsrc = ssrcOf(vecPacket);
    const uint32_t ulTimestamp = timestampOf(vecPacket);
    // The caller raises m_ullFrames after this call, so 0 marks the first packet.
    if (m_ullFrames == 0) {
        m_ulClockSsrc = ulSsrc;
        m_ulFirstTimestamp = m_ulLastTimestamp = ulTimestamp;
    } else if (ulSsrc == m_ulClockSsrc) {
        // The step as a signed 32-bit difference: a wrap of the timestamp
        // goes forward, a B-frame's earlier timestamp back.
        m_llTicks += (int32_t)(ulTimestamp - m_ulLastTimestamp);
        m_ulLastTimestamp = ulTimestamp;
        // The due time never goes back: timestamps 0, 9000, 3000, 12000 give due ticks 0, 9000,
        // 9000, 12000. Testing for a positive value first keeps a negative total from becoming a
        // huge unsigned one.
        if (m_llTicks > 0 && (uint64_t)m_llTicks > m_ullDueTicks) m_ullDueTicks = (uint64_t)m_llTicks;
    }
    if (ulSsrc == m_ulClockSsrc) {
        ++m_ullClockPackets;
        m_ullClockOctets += payloadOctets(vecPacket);
    }
    return m_ullDueTicks;
}

bool RtpFileUnits::next(std::vector<uint8_t>& vecOut, UnitContents& stContents) {
    if (!m_pReader->next(m_vecPacket)) return false;
    const uint64_t ullDueTicks = followClock(m_vecPacket);
    ++m_ullFrames;
    stContents = UnitContents();
    stContents.ullFrames = 1;
    if (m_stOptions.ulClockRate != 0) {
        // 9000 ticks at a clock rate of 90000 make the unit due at 0.1 s.
        stContents.dDueSeconds = (double)ullDueTicks / (double)m_stOptions.ulClockRate;
    }
    appendFramedRtp(vecOut, m_stOptions.eFraming, m_vecPacket);
    auto makeReport = [&] {
        // The clock SSRC's report at its latest timestamp; the NTP time runs
        // on the same clock from the synthetic stream's origin.
        const uint64_t ullRate = m_stOptions.ulClockRate != 0 ? m_stOptions.ulClockRate : qwtools::kRtpClockRate;
        qwtools::SenderReport stReport;
        stReport.ulSsrc = m_ulClockSsrc;
        // Multiplying before dividing keeps the fraction; without --clock-rate the two rates are
        // equal and the ticks pass unchanged.
        qwtools::ntpTimeOfTicks(ullDueTicks * qwtools::kRtpClockRate / ullRate, stReport.ulNtpSeconds,
                                stReport.ulNtpFraction);
        // The addition wraps modulo 2^32, as RTP timestamps do.
        stReport.ulRtpTimestamp = m_ulFirstTimestamp + (uint32_t)ullDueTicks;
        stReport.ulPacketCount = (uint32_t)m_ullClockPackets;
        stReport.ulOctetCount = (uint32_t)m_ullClockOctets;
        return stReport;
    };
    appendFrameTrailer(vecOut, m_stOptions, m_ullFrames, makeReport, m_objRandom, stContents);
    return true;
}

std::unique_ptr<StreamUnits> makeRtpFileUnits(const FeederOptions& stOptions, std::string& strError) {
    FILE* pFile = std::fopen(stOptions.strRtpFile.c_str(), "rb");
    if (pFile == nullptr) {
        strError = "cannot open " + stOptions.strRtpFile + ": " + std::strerror(errno);
        return nullptr;
    }
    const bool bDollar = stOptions.eFraming == Framing::Dollar;
    // The reader now owns the file and closes it on every return below.
    std::unique_ptr<RtpRecordReader> pReader(
        new RtpRecordReader(stOptions.strRtpFile, pFile, bDollar ? kMaxDollarPacket : kMaxPrefixedPacket,
                            bDollar ? "--framing dollar" : "--framing rfc4571"));
    std::vector<uint8_t> vecPacket;
    while (pReader->next(vecPacket)) {
    }
    if (!pReader->error().empty()) {
        strError = pReader->error();
        return nullptr;
    }
    if (pReader->records() == 0) {
        strError = stOptions.strRtpFile + " holds no RTP packet";
        return nullptr;
    }
    // The check left the reader at the end of the file; without this the first next() would report
    // the end and nothing would be sent.
    pReader->rewind();
    return std::unique_ptr<StreamUnits>(new RtpFileUnits(stOptions, std::move(pReader)));
}

}  // namespace qwfeeder
