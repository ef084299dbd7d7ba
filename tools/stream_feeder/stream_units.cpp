/*
 * Builds the byte stream to send, appending one unit at a time to the caller's buffer.
 * makeStreamUnits picks the source: an RTP file if one is named, else generated packets for
 * framings other than Raw, else a file read in pieces. The generated stream keeps running totals
 * of frames, payload octets and bytes, from which the next unit's timestamps and reports are
 * computed. Each source here draws from its own generator, seeded from the options, so changing
 * the order or number of draws changes the bytes a seed yields.
 */
#include "stream_units.h"

#include <cerrno>
#include <cstring>

#include "rtp_file_units.h"

namespace qwfeeder {

// The length goes high byte first and only its low 16 bits are kept: 300 becomes 0x01 0x2C.
// Callers must stay at or below 65535.
void appendDollarHeader(std::vector<uint8_t>& vecOut, uint8_t ucChannel, size_t ulLen) {
    vecOut.push_back(0x24);
    vecOut.push_back(ucChannel);
    vecOut.push_back((uint8_t)(ulLen >> 8));
    vecOut.push_back((uint8_t)ulLen);
}

void appendFramedRtp(std::vector<uint8_t>& vecOut, Framing eFraming, const std::vector<uint8_t>& vecPacket) {
    if (eFraming == Framing::Dollar) {
        appendDollarHeader(vecOut, 0, vecPacket.size());
    } else {
        vecOut.push_back((uint8_t)(vecPacket.size() >> 8));
        vecOut.push_back((uint8_t)vecPacket.size());
    }
    vecOut.insert(vecOut.end(), vecPacket.begin(), vecPacket.end());
}

void appendGarbage(std::vector<uint8_t>& vecOut, qwtools::SeededRandom& objRandom, uint32_t ulBytes) {
    for (uint32_t i = 0; i < ulBytes; ++i) {
        uint8_t ucByte = (uint8_t)objRandom.next();
        // A forbidden byte is replaced by its successor, not redrawn, so a burst costs exactly
        // ulBytes draws. This relies on the successor being allowed itself.
        vecOut.push_back(qwtools::isForbiddenGarbageByte(ucByte) ? (uint8_t)(ucByte + 1) : ucByte);
    }
}

SyntheticRtpUnits::SyntheticRtpUnits(const FeederOptions& stOptions)
    : m_stOptions(stOptions), m_objRandom(stOptions.ullSeed) {
    // Drawn in a fixed order, so that --ssrc changes nothing else.
    uint32_t ulDrawnSsrc = (uint32_t)m_objRandom.next();
    m_stFields.ulSsrc = stOptions.bSsrcGiven ? stOptions.ulSsrc : ulDrawnSsrc;
    m_stFields.usSeq = (uint16_t)m_objRandom.next();
    m_ulFirstTimestamp = (uint32_t)m_objRandom.next();
    m_stFields.ulTimestamp = m_ulFirstTimestamp;
    m_stFields.ucPayloadType = (uint8_t)stOptions.ulPayloadType;
}

uint64_t SyntheticRtpUnits::mediaTicksAt(uint64_t ullWireOffset) const {
    // Without a rate the clock follows the frame count, so next() gets the time before or after
    // the current frame depending on whether it has incremented m_ullFrames yet.
    if (m_stOptions.ullRate == 0) return m_ullFrames * (qwtools::kRtpClockRate / 1000);
    // Bits times clock rate over bits per second, multiplied first to keep precision: offset 1250
    // at 1000000 bit/s gives 10000 * 90000 / 1000000 = 900 ticks, or 10 ms.
    return ullWireOffset * 8 * qwtools::kRtpClockRate / m_stOptions.ullRate;
}

bool SyntheticRtpUnits::next(std::vector<uint8_t>& vecOut, UnitContents& stContents) {
    size_t ulStart = vecOut.size();
    // Equal bounds make no draw, so a fixed size leaves the generator untouched here.
    uint32_t ulSize = m_stOptions.ulSizeMin == m_stOptions.ulSizeMax
                          ? m_stOptions.ulSizeMin
                          : m_objRandom.between(m_stOptions.ulSizeMin, m_stOptions.ulSizeMax);
    m_stFields.ulTimestamp = m_ulFirstTimestamp + (uint32_t)mediaTicksAt(m_ullBytesProduced);
    m_vecPacket.clear();
    qwtools::appendRtpPacket(m_vecPacket, m_stFields, ulSize);
    appendFramedRtp(vecOut, m_stOptions.eFraming, m_vecPacket);
    // The totals must advance before the trailer is built: it counts frames from 1, and its report
    // includes this frame.
    ++m_ullFrames;
    m_ullPayloadOctets += m_vecPacket.size() - qwtools::kRtpHeaderLen;
    ++m_stFields.usSeq;
    stContents = UnitContents();
    stContents.ullFrames = 1;

    auto makeReport = [&] {
        // The report carries the time at which its own first byte is due.
        uint64_t ullTicks = mediaTicksAt(m_ullBytesProduced + (vecOut.size() - ulStart));
        qwtools::SenderReport stReport;
        stReport.ulSsrc = m_stFields.ulSsrc;
        qwtools::ntpTimeOfTicks(ullTicks, stReport.ulNtpSeconds, stReport.ulNtpFraction);
        stReport.ulRtpTimestamp = m_ulFirstTimestamp + (uint32_t)ullTicks;
        stReport.ulPacketCount = (uint32_t)m_ullFrames;
        stReport.ulOctetCount = (uint32_t)m_ullPayloadOctets;
        return stReport;
    };
    appendFrameTrailer(vecOut, m_stOptions, m_ullFrames, makeReport, m_objRandom, stContents);
    // Added last, so that framing, report and garbage all count towards the next unit's wire
    // offset.
    m_ullBytesProduced += vecOut.size() - ulStart;
    return true;
}

// Takes over pFile, which must be open; the destructor closes it.
RawFileUnits::RawFileUnits(const FeederOptions& stOptions, FILE* pFile)
    : m_stOptions(stOptions), m_objRandom(stOptions.ullSeed), m_pFile(pFile) {}

RawFileUnits::~RawFileUnits() { std::fclose(m_pFile); }

bool RawFileUnits::next(std::vector<uint8_t>& vecOut, UnitContents& stContents) {
    uint32_t ulSize = m_stOptions.ulSizeMin == m_stOptions.ulSizeMax
                          ? m_stOptions.ulSizeMin
                          : m_objRandom.between(m_stOptions.ulSizeMin, m_stOptions.ulSizeMax);
    size_t ulStart = vecOut.size();
    vecOut.resize(ulStart + ulSize);
    size_t ulRead = std::fread(vecOut.data() + ulStart, 1, ulSize, m_pFile);
    // A short last piece is still delivered; on an empty read this restores the buffer's old size.
    vecOut.resize(ulStart + ulRead);
    if (ulRead == 0) {
        if (std::ferror(m_pFile) != 0) m_strError = "cannot read " + m_stOptions.strFile;
        return false;
    }
    stContents = UnitContents();
    stContents.ullFrames = 1;
    return true;
}

std::unique_ptr<StreamUnits> makeStreamUnits(const FeederOptions& stOptions, std::string& strError) {
    if (!stOptions.strRtpFile.empty()) return makeRtpFileUnits(stOptions, strError);
    if (stOptions.eFraming != Framing::Raw) {
        return std::unique_ptr<StreamUnits>(new SyntheticRtpUnits(stOptions));
    }
    FILE* pFile = std::fopen(stOptions.strFile.c_str(), "rb");
    if (pFile == nullptr) {
        strError = "cannot open " + stOptions.strFile + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<StreamUnits>(new RawFileUnits(stOptions, pFile));
}

}  // namespace qwfeeder
