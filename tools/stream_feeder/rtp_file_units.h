// The RTP packets of a file of RFC 4571 records (a 16-bit big-endian length
// before each packet, as GStreamer's rtpstreampay writes), sent one unit
// each in '$' or RFC 4571 framing, with the feeder's RTCP reports and
// garbage bursts between them where asked.
#ifndef QW_FEEDER_RTP_FILE_UNITS_H
#define QW_FEEDER_RTP_FILE_UNITS_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "feeder_options.h"
#include "stream_units.h"

namespace qwfeeder {

// Reads the file's records one by one. A record must hold a version 2 RTP
// packet of at most ulMaxPacket bytes; anything else stops the reading with
// a message that says which record, where and what is wrong.
class RtpRecordReader {
public:
    RtpRecordReader(const std::string& strPath, FILE* pFile, uint32_t ulMaxPacket, const char* pszFraming);
    ~RtpRecordReader();
    RtpRecordReader(const RtpRecordReader&) = delete;
    RtpRecordReader& operator=(const RtpRecordReader&) = delete;

    // The next packet into vecPacket; false at the end of the file or on a
    // bad record (error() says which).
    bool next(std::vector<uint8_t>& vecPacket);
    const std::string& error() const { return m_strError; }
    uint64_t records() const { return m_ullRecords; }
    // Back to the first record.
    void rewind();

private:
    bool fail(uint64_t ullAt, const std::string& strWhat);

    std::string m_strPath;
    FILE* m_pFile;
    uint32_t m_ulMaxPacket;
    const char* m_pszFraming;
    uint64_t m_ullOffset = 0;
    uint64_t m_ullRecords = 0;
    std::string m_strError;
};

// Unit k is the file's packet k in the --framing, then a sender report of
// the first packet's SSRC when k is a multiple of --rtcp-every ('$' framing
// only), then a garbage burst when k is a multiple of --garbage-every.
// With --clock-rate each unit is due when its packet's RTP timestamp is:
// the first packet's SSRC sets the clock (timestamps unwrapped, a step back
// waits for nothing), packets of other SSRCs go out as they come.
class RtpFileUnits : public StreamUnits {
public:
    RtpFileUnits(const FeederOptions& stOptions, std::unique_ptr<RtpRecordReader> pReader);
    bool next(std::vector<uint8_t>& vecOut, UnitContents& stContents) override;
    std::string error() const override { return m_pReader->error(); }

private:
    // Follows the clock SSRC's timestamps; the ticks since its first packet
    // at which this packet is due.
    uint64_t followClock(const std::vector<uint8_t>& vecPacket);

    const FeederOptions m_stOptions;
    std::unique_ptr<RtpRecordReader> m_pReader;
    qwtools::SeededRandom m_objRandom;
    std::vector<uint8_t> m_vecPacket;
    uint64_t m_ullFrames = 0;
    // The clock of the first packet's SSRC.
    uint32_t m_ulClockSsrc = 0;
    uint32_t m_ulFirstTimestamp = 0;
    uint32_t m_ulLastTimestamp = 0;
    int64_t m_llTicks = 0;         // unwrapped, since the first packet
    uint64_t m_ullDueTicks = 0;    // the latest m_llTicks so far
    uint64_t m_ullClockPackets = 0;
    uint64_t m_ullClockOctets = 0;
};

// Checks every record of --rtp-file before anything is sent, then returns
// the units that send them; null with strError set when the file cannot be
// read or holds a bad record or none.
std::unique_ptr<StreamUnits> makeRtpFileUnits(const FeederOptions& stOptions, std::string& strError);

}  // namespace qwfeeder

#endif
