// What the receiver tells its user: the progress line on a terminal and the
// one-line summary on exit.
#ifndef QW_RECEIVER_RECEIVE_REPORT_H
#define QW_RECEIVER_RECEIVE_REPORT_H

#include <cstdint>
#include <string>

namespace qwreceiver {

struct ReceiveCounts {
    uint64_t ullPackets = 0;
    uint64_t ullBytes = 0;         // packet bytes handed over by the plug-in
    uint64_t ullTimeouts = 0;      // ERR_TIMEOUT
    uint64_t ullReadFailures = 0;  // ERR_READ_FAIL
};

// The progress line on stderr, rewritten in place; shown only when enabled
// (stderr is a terminal and --quiet is not given).
class ProgressLine {
public:
    explicit ProgressLine(bool bEnabled) : m_bEnabled(bEnabled) {}
    void show(const ReceiveCounts& stCounts, uint32_t ulBitRate);
    // Ends the line, so that what follows starts on a fresh one.
    void end();

private:
    bool m_bEnabled;
    bool m_bShown = false;
};

// "qw-stream-receiver: packets=… bytes=… seconds=… bit_rate=… avg_bit_rate=…
// timeouts=… read_failures=… stopped=…"
std::string summaryLine(const ReceiveCounts& stCounts, double dSeconds, uint32_t ulBitRate,
                        const char* pszStopped);

}  // namespace qwreceiver

#endif
