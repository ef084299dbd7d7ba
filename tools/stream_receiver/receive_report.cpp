#include "receive_report.h"

#include <cstdio>

namespace qwreceiver {

namespace {

std::string humanBitRate(uint32_t ulBitRate) {
    char szText[32];
    if (ulBitRate >= 1000000) {
        std::snprintf(szText, sizeof szText, "%.2f Mbit/s", ulBitRate / 1e6);
    } else {
        std::snprintf(szText, sizeof szText, "%.1f kbit/s", ulBitRate / 1e3);
    }
    return szText;
}

}  // namespace

void ProgressLine::show(const ReceiveCounts& stCounts, uint32_t ulBitRate) {
    if (!m_bEnabled) return;
    std::fprintf(stderr,
                 "\r%llu packets, %llu bytes, %s, %llu time-outs, %llu read failures\033[K",
                 (unsigned long long)stCounts.ullPackets, (unsigned long long)stCounts.ullBytes,
                 humanBitRate(ulBitRate).c_str(), (unsigned long long)stCounts.ullTimeouts,
                 (unsigned long long)stCounts.ullReadFailures);
    std::fflush(stderr);
    m_bShown = true;
}

void ProgressLine::end() {
    if (m_bShown) std::fputc('\n', stderr);
    m_bShown = false;
}

std::string summaryLine(const ReceiveCounts& stCounts, double dSeconds, uint32_t ulBitRate,
                        const char* pszStopped) {
    unsigned long long ullAverage =
        dSeconds > 0 ? (unsigned long long)((double)stCounts.ullBytes * 8.0 / dSeconds) : 0;
    char szText[512];
    std::snprintf(szText, sizeof szText,
                  "qw-stream-receiver: packets=%llu bytes=%llu seconds=%.3f bit_rate=%u "
                  "avg_bit_rate=%llu timeouts=%llu read_failures=%llu stopped=%s",
                  (unsigned long long)stCounts.ullPackets, (unsigned long long)stCounts.ullBytes,
                  dSeconds, ulBitRate, ullAverage, (unsigned long long)stCounts.ullTimeouts,
                  (unsigned long long)stCounts.ullReadFailures, pszStopped);
    return szText;
}

}  // namespace qwreceiver
