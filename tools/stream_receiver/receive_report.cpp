#include "receive_report.h"

#include <cerrno>
#include <cstring>

namespace qwreceiver {

namespace {

using ull = unsigned long long;

// Units are decimal and the switch comes at exactly one million: 2500000 reads "2.50 Mbit/s",
// while 999999 is rounded to "1000.0 kbit/s".
std::string humanBitRate(const BitRate& stRate) {
    if (!stRate.bMeasured) return "bit rate not yet measured";
    char szText[32];
    if (stRate.ulValue >= 1000000) {
        std::snprintf(szText, sizeof szText, "%.2f Mbit/s", stRate.ulValue / 1e6);
    } else {
        std::snprintf(szText, sizeof szText, "%.1f kbit/s", stRate.ulValue / 1e3);
    }
    return szText;
}

// "1 time-out", "2 time-outs".
std::string counted(uint64_t ullCount, const char* pszThing) {
    return std::to_string(ullCount) + " " + pszThing + (ullCount == 1 ? "" : "s");
}

// Bits per second over the whole run: 1500000 bytes in 4 seconds give 3000000. A run of no length
// gives 0 instead of a division by zero.
ull averageBitRate(const ReceiveState& stState) {
    return stState.dSeconds > 0 ? (ull)((double)stState.stCounts.ullBytes * 8.0 / stState.dSeconds) : 0;
}

}  // namespace

void ProgressLine::show(const ReceiveState& stState) {
    if (!m_bEnabled) return;
    const ReceiveCounts& stCounts = stState.stCounts;
    std::fprintf(stderr, "\r%s, %s, %s, %s, %s", counted(stCounts.ullPackets, "packet").c_str(),
                 counted(stCounts.ullBytes, "byte").c_str(), humanBitRate(stState.stBitRate).c_str(),
                 counted(stCounts.ullTimeouts, "time-out").c_str(),
                 counted(stCounts.ullReadFailures, "read failure").c_str());
    if (stState.pCheck != nullptr && stState.pCheck->total().ullLost > 0) {
        std::fprintf(stderr, ", %llu lost", (ull)stState.pCheck->total().ullLost);
    }
    std::fputs("\033[K", stderr);
    std::fflush(stderr);
    m_bShown = true;
}

void ProgressLine::end() {
    // The newline is due only when a progress line is standing, so calling this twice, or with
    // progress disabled, prints nothing extra.
    if (m_bShown) std::fputc('\n', stderr);
    m_bShown = false;
}

std::string summaryLines(const ReceiveState& stState, const char* pszStopped) {
    const ReceiveCounts& stCounts = stState.stCounts;
    // Sixteen bytes hold this word as well as the ten digits of the largest 32-bit rate.
    char szRate[16] = "unmeasured";
    if (stState.stBitRate.bMeasured) std::snprintf(szRate, sizeof szRate, "%u", stState.stBitRate.ulValue);
    char szText[768];
    int iLen = std::snprintf(szText, sizeof szText,
                             "qw-stream-receiver: packets=%llu bytes=%llu seconds=%.3f bit_rate=%s "
                             "avg_bit_rate=%llu timeouts=%llu read_failures=%llu reconnects=%llu",
                             (ull)stCounts.ullPackets, (ull)stCounts.ullBytes, stState.dSeconds, szRate,
                             averageBitRate(stState), (ull)stCounts.ullTimeouts, (ull)stCounts.ullReadFailures,
                             (ull)stCounts.ullReconnects);
    // snprintf returns the length the full text needs, even if it was cut, so this relies on the
    // line fitting in szText. Enlarge the buffer if added fields could exceed it. A negative
    // result gives an empty string.
    std::string strOut(szText, iLen > 0 ? (size_t)iLen : 0);
    const qwtools::StreamCheck* pCheck = stState.pCheck;
    if (pCheck != nullptr) {
        qwtools::SequenceCounts stTotal = pCheck->total();
        std::snprintf(szText, sizeof szText, " rtp_packets=%llu ssrcs=%zu lost=%llu duplicated=%llu reordered=%llu",
                      (ull)stTotal.ullPackets, pCheck->ssrcCount(), (ull)stTotal.ullLost, (ull)stTotal.ullDuplicated,
                      (ull)stTotal.ullReordered);
        // The first part was already copied to strOut, which is why szText can be reused here and
        // in the loop below.
        strOut += szText;
        if (pCheck->checksPayload()) strOut += " payload_errors=" + std::to_string(pCheck->payloadErrors());
    }
    if (stState.bForward) {
        strOut += " forwarded=" + std::to_string(stCounts.ullForwarded) +
                  " forward_errors=" + std::to_string(stCounts.ullForwardErrors);
    }
    strOut += std::string(" stopped=") + pszStopped + "\n";
    // With a single SSRC the totals above already say everything, so separate lines start at two.
    if (pCheck != nullptr && pCheck->ssrcCount() > 1) {
        for (size_t i = 0; i < pCheck->ssrcCount(); ++i) {
            qwtools::SequenceCounts st = pCheck->ssrcCounts(i);
            std::snprintf(szText, sizeof szText,
                          "qw-stream-receiver: ssrc=0x%08x packets=%llu lost=%llu duplicated=%llu reordered=%llu\n",
                          pCheck->ssrc(i), (ull)st.ullPackets, (ull)st.ullLost, (ull)st.ullDuplicated,
                          (ull)st.ullReordered);
            strOut += szText;
        }
    }
    return strOut;
}

bool StatsJsonFile::open(const std::string& strPath, std::string& strError) {
    m_pFile = std::fopen(strPath.c_str(), "w");
    if (m_pFile == nullptr) {
        strError = "cannot create " + strPath + ": " + std::strerror(errno);
        return false;
    }
    m_strPath = strPath;
    return true;
}

bool StatsJsonFile::write(const ReceiveState& stState, const char* pszStopped, std::string& strError) {
    // With no file open this counts as success, so callers need not check whether statistics were
    // asked for.
    if (m_pFile == nullptr) return true;
    const ReceiveCounts& stCounts = stState.stCounts;
    // Without a stream check the RTP counters are written as zeros, so the same keys appear in
    // each line.
    qwtools::SequenceCounts stRtp = stState.pCheck != nullptr ? stState.pCheck->total() : qwtools::SequenceCounts();
    // Printed without quotes, so readers get either a JSON null or a number.
    char szRate[16] = "null";
    if (stState.stBitRate.bMeasured) std::snprintf(szRate, sizeof szRate, "%u", stState.stBitRate.ulValue);
    std::fprintf(m_pFile,
                 "{\"seconds\":%.3f,\"packets\":%llu,\"bytes\":%llu,\"bit_rate\":%s,\"avg_bit_rate\":%llu,"
                 "\"timeouts\":%llu,\"read_failures\":%llu,\"reconnects\":%llu,\"rtp_packets\":%llu,"
                 "\"lost\":%llu,\"duplicated\":%llu,\"reordered\":%llu",
                 stState.dSeconds, (ull)stCounts.ullPackets, (ull)stCounts.ullBytes, szRate, averageBitRate(stState),
                 (ull)stCounts.ullTimeouts, (ull)stCounts.ullReadFailures, (ull)stCounts.ullReconnects,
                 (ull)stRtp.ullPackets, (ull)stRtp.ullLost, (ull)stRtp.ullDuplicated, (ull)stRtp.ullReordered);
    // The reason is inserted without escaping, so it must hold no quotes, backslashes or control
    // characters.
    if (pszStopped != nullptr) std::fprintf(m_pFile, ",\"stopped\":\"%s\"", pszStopped);
    std::fputs("}\n", m_pFile);
    // Flushing lets a reader follow the file while the run goes on. The stream's error flag stays
    // set, so a failure in one of the prints above is caught here even if the flush succeeds.
    if (std::fflush(m_pFile) != 0 || std::ferror(m_pFile)) {
        strError = "cannot write " + m_strPath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void StatsJsonFile::close() {
    if (m_pFile != nullptr) std::fclose(m_pFile);
    m_pFile = nullptr;
}

}  // namespace qwreceiver
