#include "feeder_options.h"

#include <CLI/CLI.hpp>

#include "cli_checks.h"
#include "cli_help.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>

namespace qwfeeder {

namespace {

// 1 to 8 hexadecimal digits, optionally after "0x".
bool parseHex32(std::string strText, uint32_t& ulOut) {
    // The prefix goes only when something follows it, so a bare "0x" keeps its 'x' and fails the
    // digit test below.
    if (strText.size() > 2 && strText[0] == '0' && (strText[1] == 'x' || strText[1] == 'X')) {
        strText = strText.substr(2);
    }
    // Eight digits at most keeps the value within 32 bits: "FFFFFFFF" is the largest accepted, and
    // "100000000" is refused here rather than cut down by the cast.
    if (strText.empty() || strText.size() > 8) return false;
    for (char c : strText) {
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // above 127 can be. Testing each character also keeps out the signs and leading spaces
        // that strtoul would accept.
        if (!std::isxdigit((unsigned char)c)) return false;
    }
    ulOut = (uint32_t)std::strtoul(strText.c_str(), nullptr, 16);
    return true;
}

// Both bounds are inclusive. It throws instead of returning a result, so it may be called only
// inside the try block of parseFeederOptions.
void checkSize(const char* pszOption, uint32_t ulSize, uint32_t ulLow, uint32_t ulHigh,
               const char* pszFraming) {
    if (ulSize < ulLow || ulSize > ulHigh) {
        throw CLI::ValidationError(pszOption, std::to_string(ulSize) + " is outside " +
                                                  std::to_string(ulLow) + " to " +
                                                  std::to_string(ulHigh) + " for " + pszFraming);
    }
}

// A seed of its own for a run without --seed, so that a restarted feeder
// sends a new SSRC and first sequence number, as a restarted sender does:
// the system's random source, mixed with the clock in case that source is
// weak.
uint64_t freshSeed() {
    std::random_device objDevice;
    uint64_t ullSeed = ((uint64_t)objDevice() << 32) ^ (uint64_t)objDevice();
    ullSeed ^= (uint64_t)std::chrono::high_resolution_clock::now().time_since_epoch().count();
    return ullSeed;
}

}  // namespace

bool usesSeed(const FeederOptions& stOptions) {
    bool bSynthetic = stOptions.eFraming != Framing::Raw && stOptions.strRtpFile.empty();
    return bSynthetic || stOptions.ulSizeMin != stOptions.ulSizeMax || stOptions.ulGarbageEvery != 0;
}

int parseFeederOptions(int argc, char** argv, FeederOptions& stOptions) {
    CLI::App app{"Sends a synthetic RTP stream, the RTP packets of a file, or a file as it stands, over one "
                 "TCP connection.",
                 "qw-stream-feeder"};
    qwtools::usePlainHelp(app);
    app.set_version_flag("--version", "qw-stream-feeder " QW_VERSION);
    app.footer(
        "HOST is a dotted IPv4 address or a host name. Exit status: 0 when the stream ended by "
        "--count, --duration, the end of the file or a signal; 1 when it could not be sent (no "
        "connection within the time-out, or a --rtp-file that is not RFC 4571 records, among "
        "others); 2 for a bad command line (a --file or --rtp-file that does not exist "
        "included).\n");

    std::string strConnect;
    std::string strListen;
    std::string strFraming = "rfc4571";
    std::string strSizeRange;
    std::string strSsrc;
    uint32_t ulSize = 1400;

    CLI::Option* pConnect =
        app.add_option("--connect", strConnect, "Connect to the receiver at HOST:PORT (retried for 30 s)")
            ->type_name("HOST:PORT");
    CLI::Option* pListen =
        app.add_option("--listen", strListen,
                       "Listen on [HOST:]PORT and send to the first peer (port 0: any free port, "
                       "which is printed)")
            ->type_name("[HOST:]PORT");
    app.add_option("--accept-timeout", stOptions.dAcceptTimeout,
                   "With --listen: give up when no peer has connected this many seconds after the "
                   "start (default 30; 0: wait for ever)")
        ->check(qwtools::secondsOrZero())
        ->type_name("SECONDS")
        ->needs(pListen);
    pConnect->excludes(pListen);
    app.add_option("--framing", strFraming,
                   "dollar: '$'-interleaved frames on channel 0; rfc4571: 16-bit length before "
                   "each RTP packet (synthetic, or those of --rtp-file); raw: the --file as it "
                   "stands (default rfc4571)")
        ->check(qwtools::unnamed(CLI::IsMember({"dollar", "rfc4571", "raw"})))
        ->type_name("FRAMING");
    CLI::Option* pFile = app.add_option("--file", stOptions.strFile,
                                        "File to send with --framing raw, e.g. a program stream")
                             ->check(qwtools::unnamed(CLI::ExistingFile))
                             ->type_name("PATH");
    CLI::Option* pRtpFile =
        app.add_option("--rtp-file", stOptions.strRtpFile,
                       "Send the RTP packets of this file of RFC 4571 records (a 16-bit big-endian "
                       "length before each packet, as rtpstreampay ! filesink writes) in the "
                       "--framing dollar or rfc4571, instead of synthetic ones")
            ->check(qwtools::unnamed(CLI::ExistingFile))
            ->excludes(pFile)
            ->type_name("PATH");
    CLI::Option* pSize =
        app.add_option("--size", ulSize,
                       "RTP packet size, its 12-byte header included (12 to 65523 for dollar, "
                       "65525 for rfc4571; default 1400); raw: bytes per write, 1 to 65536")
            ->type_name("BYTES");
    CLI::Option* pSizeRange =
        app.add_option("--size-range", strSizeRange,
                       "Random sizes from MIN to MAX bytes instead of --size, in the same bounds")
            ->type_name("MIN:MAX")
            ->excludes(pSize);
    CLI::Option* pSsrc =
        app.add_option("--ssrc", strSsrc, "SSRC in hexadecimal (default: drawn from the seed)")
            ->type_name("HEX");
    CLI::Option* pSeed =
        app.add_option("--seed", stOptions.ullSeed,
                       "Seed of every random choice: SSRC, first sequence number and timestamp, "
                       "sizes, garbage; 0 to 18446744073709551615. The same seed sends the same "
                       "bytes (default: a fresh seed each run, printed unless --quiet)")
            ->type_name("N");
    CLI::Option* pPayloadType =
        app.add_option("--payload-type", stOptions.ulPayloadType, "RTP payload type, 0 to 127 (default 96)")
            ->check(qwtools::wholeFromTo(0, 127))
            ->type_name("PT");
    // The packets of --rtp-file are sent as they stand.
    for (CLI::Option* pSynthetic : {pSize, pSizeRange, pSsrc, pPayloadType}) pRtpFile->excludes(pSynthetic);
    CLI::Option* pRate =
        app.add_option("--rate", stOptions.ullRate,
                       "Pace the stream to this many bits per second, framing included (0 or absent: "
                       "as fast as possible)")
            ->type_name("BITS_PER_SECOND");
    app.add_option("--clock-rate", stOptions.ulClockRate,
                   "With --rtp-file: send each packet when its RTP timestamp is due, on a clock of "
                   "HZ ticks a second (90000 for video), instead of --rate")
        ->check(qwtools::wholeFromTo(1, 4294967295UL))
        ->needs(pRtpFile)
        ->excludes(pRate)
        ->type_name("HZ");
    app.add_option("--count", stOptions.ullCount, "Stop after this many frames")
        ->check(qwtools::positiveWhole())
        ->type_name("N");
    app.add_option("--duration", stOptions.dDuration, "Stop after this many seconds")
        ->check(qwtools::positiveSeconds())
        ->type_name("SECONDS");
    CLI::Option* pRtcp =
        app.add_option("--rtcp-every", stOptions.ulRtcpEvery,
                       "dollar framing: an RTCP sender report on channel 1 after every N frames")
            ->check(qwtools::positiveWhole())
            ->type_name("N");
    CLI::Option* pGarbageEvery =
        app.add_option("--garbage-every", stOptions.ulGarbageEvery,
                       "A burst of random bytes after every N frames")
            ->check(qwtools::positiveWhole())
            ->type_name("N");
    app.add_option("--garbage-bytes", stOptions.ulGarbageBytes,
                   "Bytes in each garbage burst, 1 to 65536 (default 16)")
        ->check(qwtools::wholeFromTo(1, 65536))
        ->needs(pGarbageEvery)
        ->type_name("BYTES");
    app.add_option("--chunk", stOptions.ulChunk,
                   "Largest write in bytes; the stream is cut into writes of this size whatever "
                   "the frame boundaries (default: one frame per write)")
        ->check(qwtools::positiveWhole())
        ->type_name("BYTES");
    app.add_flag("--quiet", stOptions.bQuiet, "No status messages; the summary is still printed");

    try {
        app.parse(argc, argv);

        if (pConnect->count() == 0 && pListen->count() == 0) {
            throw CLI::RequiredError("one of --connect HOST:PORT or --listen [HOST:]PORT");
        }
        stOptions.bListen = pListen->count() > 0;
        std::string strError =
            stOptions.bListen
                ? qwtools::parseEndpoint(strListen, true, 0, "0.0.0.0", stOptions.stEndpoint)
                : qwtools::parseEndpoint(strConnect, false, 1, "", stOptions.stEndpoint);
        if (!strError.empty()) {
            throw CLI::ValidationError(stOptions.bListen ? "--listen" : "--connect", strError);
        }

        stOptions.eFraming = strFraming == "dollar" ? Framing::Dollar
                             : strFraming == "raw"  ? Framing::Raw
                                                    : Framing::Rfc4571;
        if (stOptions.eFraming == Framing::Raw && pRtpFile->count() > 0) {
            throw CLI::ValidationError("--rtp-file", "is sent with --framing dollar or rfc4571");
        }
        if (stOptions.eFraming == Framing::Raw && pFile->count() == 0) {
            throw CLI::ValidationError("--framing", "raw needs --file PATH");
        }
        if (stOptions.eFraming != Framing::Raw && pFile->count() > 0) {
            throw CLI::ValidationError("--file", "is sent only with --framing raw");
        }

        if (!strSizeRange.empty()) {
            strError = qwtools::parseNumberPair(strSizeRange, stOptions.ulSizeMin, stOptions.ulSizeMax);
            if (!strError.empty()) throw CLI::ValidationError("--size-range", strError);
            if (stOptions.ulSizeMin > stOptions.ulSizeMax) {
                throw CLI::ValidationError("--size-range", "MIN is larger than MAX");
            }
        } else {
            stOptions.ulSizeMin = stOptions.ulSizeMax = ulSize;
        }
        const char* pszSizeOption = strSizeRange.empty() ? "--size" : "--size-range";
        struct Bounds { uint32_t ulLow, ulHigh; const char* pszName; };
        Bounds stBounds = stOptions.eFraming == Framing::Dollar
                              ? Bounds{12, kMaxDollarPacket, "dollar framing"}
                          : stOptions.eFraming == Framing::Rfc4571
                              ? Bounds{12, kMaxPrefixedPacket, "rfc4571 framing"}
                              : Bounds{1, kMaxRawPiece, "raw framing"};
        checkSize(pszSizeOption, stOptions.ulSizeMin, stBounds.ulLow, stBounds.ulHigh, stBounds.pszName);
        checkSize(pszSizeOption, stOptions.ulSizeMax, stBounds.ulLow, stBounds.ulHigh, stBounds.pszName);

        if (!strSsrc.empty()) {
            if (!parseHex32(strSsrc, stOptions.ulSsrc)) {
                throw CLI::ValidationError("--ssrc", "'" + strSsrc + "' is not 1 to 8 hexadecimal digits");
            }
            stOptions.bSsrcGiven = true;
        }
        stOptions.bSeedGiven = pSeed->count() > 0;
        if (!stOptions.bSeedGiven) stOptions.ullSeed = freshSeed();
        if (pRtcp->count() > 0 && stOptions.eFraming != Framing::Dollar) {
            throw CLI::ValidationError("--rtcp-every", "needs --framing dollar");
        }
        if (pGarbageEvery->count() > 0 && stOptions.eFraming == Framing::Raw) {
            throw CLI::ValidationError("--garbage-every", "needs --framing dollar or rfc4571");
        }
    } catch (const CLI::ParseError& e) {
        int iCode = app.exit(e);
        return iCode == 0 ? 0 : 2;
    }
    return -1;
}

}  // namespace qwfeeder
