// Command line of qw-stream-feeder.
#ifndef QW_FEEDER_OPTIONS_H
#define QW_FEEDER_OPTIONS_H

#include <cstdint>
#include <string>

#include "endpoint.h"

namespace qwfeeder {

enum class Framing { Dollar, Rfc4571, Raw };

struct FeederOptions {
    bool bListen = false;          // --listen, else --connect
    qwtools::Endpoint stEndpoint;  // where to connect, or where to listen
    Framing eFraming = Framing::Rfc4571;
    std::string strFile;           // --file, raw framing only
    std::string strRtpFile;        // --rtp-file: RFC 4571 records, sent in dollar or rfc4571 framing
    uint32_t ulClockRate = 0;      // --clock-rate: pace --rtp-file by its RTP timestamps; 0: not
    uint32_t ulSizeMin = 1400;     // --size, or the bounds of --size-range
    uint32_t ulSizeMax = 1400;
    bool bSsrcGiven = false;
    uint32_t ulSsrc = 0;
    bool bSeedGiven = false;       // --seed; else a fresh seed is drawn for the run
    uint64_t ullSeed = 0;
    uint32_t ulPayloadType = 96;
    uint64_t ullRate = 0;          // bits per second; 0: as fast as possible
    uint64_t ullCount = 0;         // frames; 0: no limit
    double dDuration = 0;          // seconds; 0: no limit
    uint32_t ulRtcpEvery = 0;      // 0: no RTCP
    uint32_t ulGarbageEvery = 0;   // 0: no garbage
    uint32_t ulGarbageBytes = 16;
    uint32_t ulChunk = 0;          // largest write; 0: one frame per write
    double dAcceptTimeout = 30;    // --listen: seconds to wait for the peer; 0: for ever
    bool bQuiet = false;
};

// Largest RTP packet (header included) that each framing can carry.
constexpr uint32_t kMaxDollarPacket = 65523;
constexpr uint32_t kMaxPrefixedPacket = 65525;
// Largest piece of a raw file sent as one unit.
constexpr uint32_t kMaxRawPiece = 65536;

// Whether the stream draws anything from the seed: the synthetic packets,
// random sizes or garbage.
bool usesSeed(const FeederOptions& stOptions);

// Parses the command line. Returns -1 when the feeder should run, else the
// exit code (0 after --help, 2 after a bad command line, with the message
// already printed).
int parseFeederOptions(int argc, char** argv, FeederOptions& stOptions);

}  // namespace qwfeeder

#endif
