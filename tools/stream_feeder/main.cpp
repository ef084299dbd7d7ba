// qw-stream-feeder: a TCP peer for demos, tests and benchmarks. It sends a
// synthetic RTP stream or the RTP packets of a file ('$'-interleaved or
// RFC 4571 framing, optionally with RTCP reports and garbage bursts between
// frames), or a file as it stands, paced or as fast as possible, and prints
// a one-line summary.
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "feeder_link.h"
#include "feeder_options.h"
#include "stream_units.h"

using namespace qwfeeder;

namespace {

// Far enough for any stream, near enough for the clock's arithmetic.
constexpr double kLatestDueSeconds = 1e9;

// A unit not yet wholly written: where it ends in the stream, and what it holds.
struct UnitInFlight {
    uint64_t ullEnd;
    UnitContents stContents;
};

struct Totals {
    uint64_t ullBytes = 0;
    UnitContents stSent;
    double dSeconds = 0;
    const char* pszStopped = "count";
};

class Feeder {
public:
    Feeder(const FeederOptions& stOptions, StreamUnits& objUnits, FeederLink& objLink)
        : m_stOptions(stOptions), m_objUnits(objUnits), m_objLink(objLink) {}

    // Streams until a limit, the end of the file, a stop request or a
    // failure; false on a failure, with strError set.
    bool run(std::string& strError);
    const Totals& totals() const { return m_stTotals; }

private:
    bool writePending(bool bFlush, std::string& strError);
    void credit();

    const FeederOptions& m_stOptions;
    StreamUnits& m_objUnits;
    FeederLink& m_objLink;
    Totals m_stTotals;
    std::vector<uint8_t> m_vecPending;  // produced, not yet written
    std::deque<UnitInFlight> m_deqInFlight;
    uint64_t m_ullProduced = 0;
    uint64_t m_ullUnits = 0;
};

bool Feeder::run(std::string& strError) {
    const Clock::time_point tStart = Clock::now();
    const Clock::time_point tEnd =
        m_stOptions.dDuration > 0
            ? tStart + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(m_stOptions.dDuration))
            : Clock::time_point::max();
    bool bOk = true;
    for (;;) {
        if (stopRequested()) {
            m_stTotals.pszStopped = "signal";
            break;
        }
        if (m_stOptions.ullCount != 0 && m_ullUnits == m_stOptions.ullCount) {
            m_stTotals.pszStopped = "count";
            break;
        }
        if (Clock::now() >= tEnd) {
            m_stTotals.pszStopped = "duration";
            break;
        }
        size_t ulBefore = m_vecPending.size();
        UnitContents stContents;
        if (!m_objUnits.next(m_vecPending, stContents)) {
            m_stTotals.pszStopped = "end-of-file";
            break;
        }
        uint64_t ullUnitStart = m_ullProduced;
        m_ullProduced += m_vecPending.size() - ulBefore;
        ++m_ullUnits;

        double dDue = m_stOptions.ullRate != 0
                          ? (double)ullUnitStart * 8.0 / (double)m_stOptions.ullRate
                          : stContents.dDueSeconds;
        if (dDue >= 0) {
            if (dDue > kLatestDueSeconds) dDue = kLatestDueSeconds;
            Clock::time_point tDue =
                tStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dDue));
            if (!m_objLink.waitUntil(tDue < tEnd ? tDue : tEnd, strError)) {
                m_stTotals.pszStopped = "connection-lost";
                bOk = false;
                break;
            }
            if (stopRequested() || tDue >= tEnd) {
                // Not due before the stop: the unit is not sent.
                m_vecPending.resize(ulBefore);
                m_stTotals.pszStopped = stopRequested() ? "signal" : "duration";
                break;
            }
        } else if (m_ullUnits % 64 == 0 && !m_objLink.drain(strError)) {
            m_stTotals.pszStopped = "connection-lost";
            bOk = false;
            break;
        }
        m_deqInFlight.push_back(UnitInFlight{m_ullProduced, stContents});
        if (!writePending(false, strError)) {
            m_stTotals.pszStopped = "connection-lost";
            bOk = false;
            break;
        }
    }
    if (bOk && !writePending(true, strError)) {
        m_stTotals.pszStopped = "connection-lost";
        bOk = false;
    }
    if (bOk && !m_objUnits.error().empty()) {
        strError = m_objUnits.error();
        bOk = false;
    }
    m_stTotals.dSeconds = std::chrono::duration<double>(Clock::now() - tStart).count();
    return bOk;
}

// Writes what is pending: everything when there is no chunk size or bFlush
// is set, else as many whole chunks as there are.
bool Feeder::writePending(bool bFlush, std::string& strError) {
    size_t ulChunk = m_stOptions.ulChunk;
    size_t ulAt = 0;
    size_t ulLeft = m_vecPending.size();
    bool bOk = true;
    while (ulLeft > 0 && (ulChunk == 0 || ulLeft >= ulChunk || bFlush)) {
        size_t ulPiece = ulChunk == 0 || ulLeft < ulChunk ? ulLeft : ulChunk;
        if (!m_objLink.writeAll(m_vecPending.data() + ulAt, ulPiece, strError)) {
            bOk = false;
            break;
        }
        ulAt += ulPiece;
        ulLeft -= ulPiece;
        m_stTotals.ullBytes += ulPiece;
        credit();
    }
    m_vecPending.erase(m_vecPending.begin(), m_vecPending.begin() + (std::ptrdiff_t)ulAt);
    return bOk;
}

// Counts the units whose last byte has been written.
void Feeder::credit() {
    while (!m_deqInFlight.empty() && m_deqInFlight.front().ullEnd <= m_stTotals.ullBytes) {
        const UnitContents& stUnit = m_deqInFlight.front().stContents;
        m_stTotals.stSent.ullFrames += stUnit.ullFrames;
        m_stTotals.stSent.ullRtcpReports += stUnit.ullRtcpReports;
        m_stTotals.stSent.ullGarbageBytes += stUnit.ullGarbageBytes;
        m_deqInFlight.pop_front();
    }
}

void printSummary(const Totals& stTotals) {
    std::printf("qw-stream-feeder: frames=%llu bytes=%llu seconds=%.3f rtcp=%llu garbage_bytes=%llu "
                "stopped=%s\n",
                (unsigned long long)stTotals.stSent.ullFrames, (unsigned long long)stTotals.ullBytes,
                stTotals.dSeconds, (unsigned long long)stTotals.stSent.ullRtcpReports,
                (unsigned long long)stTotals.stSent.ullGarbageBytes, stTotals.pszStopped);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    FeederOptions stOptions;
    int iExit = parseFeederOptions(argc, argv, stOptions);
    if (iExit >= 0) return iExit;
    installStopHandlers();
    if (!stOptions.bSeedGiven && !stOptions.bQuiet && usesSeed(stOptions)) {
        std::fprintf(stderr, "qw-stream-feeder: seed %llu (--seed %llu sends the same stream again)\n",
                     (unsigned long long)stOptions.ullSeed, (unsigned long long)stOptions.ullSeed);
    }

    std::string strError;
    std::unique_ptr<StreamUnits> pUnits = makeStreamUnits(stOptions, strError);
    if (!pUnits) {
        std::fprintf(stderr, "qw-stream-feeder: %s\n", strError.c_str());
        return 1;
    }
    FeederLink objLink;
    if (!objLink.open(stOptions, strError)) {
        if (strError.empty()) {  // stopped before a peer was there
            Totals stNothing;
            stNothing.pszStopped = "signal";
            printSummary(stNothing);
            return 0;
        }
        std::fprintf(stderr, "qw-stream-feeder: %s\n", strError.c_str());
        return 1;
    }
    Feeder objFeeder(stOptions, *pUnits, objLink);
    bool bOk = objFeeder.run(strError);
    printSummary(objFeeder.totals());
    if (!bOk) {
        std::fprintf(stderr, "qw-stream-feeder: %s\n", strError.c_str());
        return 1;
    }
    objLink.finish();
    return 0;
}
