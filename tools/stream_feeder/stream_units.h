// What the feeder sends, one unit at a time: an RTP frame together with the
// RTCP report and garbage burst that follow it, or one piece of a file.
#ifndef QW_FEEDER_STREAM_UNITS_H
#define QW_FEEDER_STREAM_UNITS_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "feeder_options.h"
#include "synthetic_rtp.h"

namespace qwfeeder {

// What one unit holds, for the summary, and when it is due when the units
// pace themselves.
struct UnitContents {
    uint64_t ullFrames = 0;        // RTP frames, or file pieces
    uint64_t ullRtcpReports = 0;
    uint64_t ullGarbageBytes = 0;
    double dDueSeconds = -1;       // after the start; negative: as --rate says
};

class StreamUnits {
public:
    virtual ~StreamUnits() = default;
    // Appends the next unit's bytes to vecOut and describes them; false at
    // the end of the stream (nothing appended).
    virtual bool next(std::vector<uint8_t>& vecOut, UnitContents& stContents) = 0;
    // Why the stream ended early, after next() returned false; empty at
    // its true end.
    virtual std::string error() const { return std::string(); }
};

// The 4-byte header of a '$' frame.
void appendDollarHeader(std::vector<uint8_t>& vecOut, uint8_t ucChannel, size_t ulLen);
// An RTP packet in the --framing: '$' on channel 0, or its 16-bit length.
void appendFramedRtp(std::vector<uint8_t>& vecOut, Framing eFraming, const std::vector<uint8_t>& vecPacket);
// A burst of ulBytes random bytes, none of them a frame or pack start.
void appendGarbage(std::vector<uint8_t>& vecOut, qwtools::SeededRandom& objRandom, uint32_t ulBytes);

// What follows frame ullFrame (counting from 1) in its unit: a sender report
// on channel 1 when --rtcp-every divides ullFrame, made by makeReport() at
// the moment it is appended, then a garbage burst when --garbage-every does.
template <typename MakeReport>
void appendFrameTrailer(std::vector<uint8_t>& vecOut, const FeederOptions& stOptions, uint64_t ullFrame,
                        MakeReport makeReport, qwtools::SeededRandom& objRandom, UnitContents& stContents) {
    if (stOptions.ulRtcpEvery != 0 && ullFrame % stOptions.ulRtcpEvery == 0) {
        const qwtools::SenderReport stReport = makeReport();
        appendDollarHeader(vecOut, 1, qwtools::kSenderReportLen);
        qwtools::appendSenderReport(vecOut, stReport);
        stContents.ullRtcpReports = 1;
    }
    if (stOptions.ulGarbageEvery != 0 && ullFrame % stOptions.ulGarbageEvery == 0) {
        appendGarbage(vecOut, objRandom, stOptions.ulGarbageBytes);
        stContents.ullGarbageBytes = stOptions.ulGarbageBytes;
    }
}

// The synthetic RTP stream. Unit k (counting from 1) is the RTP frame with
// sequence number first + k - 1, then a sender report when k is a multiple
// of --rtcp-every, then a garbage burst when k is a multiple of
// --garbage-every. RTP timestamps and the reports' NTP times follow a 90 kHz
// clock that runs with the stream's schedule: with --rate, the time at which
// the first byte of the frame (or report) is due; without, 1 ms per frame.
class SyntheticRtpUnits : public StreamUnits {
public:
    explicit SyntheticRtpUnits(const FeederOptions& stOptions);
    bool next(std::vector<uint8_t>& vecOut, UnitContents& stContents) override;

private:
    // Ticks of the 90 kHz clock at the byte offset given, after the frames
    // produced so far.
    uint64_t mediaTicksAt(uint64_t ullWireOffset) const;

    const FeederOptions m_stOptions;
    qwtools::SeededRandom m_objRandom;
    qwtools::RtpFields m_stFields;
    uint32_t m_ulFirstTimestamp = 0;
    uint64_t m_ullFrames = 0;
    uint64_t m_ullPayloadOctets = 0;
    uint64_t m_ullBytesProduced = 0;
    std::vector<uint8_t> m_vecPacket;
};

// A file as it stands, in pieces of --size (or --size-range) bytes.
class RawFileUnits : public StreamUnits {
public:
    RawFileUnits(const FeederOptions& stOptions, FILE* pFile);
    ~RawFileUnits() override;
    bool next(std::vector<uint8_t>& vecOut, UnitContents& stContents) override;
    std::string error() const override { return m_strError; }

private:
    const FeederOptions m_stOptions;
    qwtools::SeededRandom m_objRandom;
    FILE* m_pFile;
    std::string m_strError;
};

// The units the options ask for; null with strError set when the file
// cannot be opened (or, with --rtp-file, holds no RTP packets that the
// framing can carry).
std::unique_ptr<StreamUnits> makeStreamUnits(const FeederOptions& stOptions, std::string& strError);

}  // namespace qwfeeder

#endif
