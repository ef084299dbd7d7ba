// What the receiver tells its user: the progress line on a terminal, the
// JSON statistics line a second for scripts, and the one-line summary on
// exit (with a line per SSRC when there are several).
#ifndef QW_RECEIVER_RECEIVE_REPORT_H
#define QW_RECEIVER_RECEIVE_REPORT_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "stream_check.h"

namespace qwreceiver {

struct ReceiveCounts {
    uint64_t ullPackets = 0;
    uint64_t ullBytes = 0;         // packet bytes handed over by the plug-in
    uint64_t ullTimeouts = 0;      // ERR_TIMEOUT
    uint64_t ullReadFailures = 0;  // ERR_READ_FAIL
    uint64_t ullReconnects = 0;    // connections made again after a loss, at their first packet
    uint64_t ullForwarded = 0;     // datagrams sent by --forward
    uint64_t ullForwardErrors = 0;
};

// The plug-in's bit rate, and whether it has been measured yet: getBitRate
// reads 0 until about a second of data has come, which is no rate of 0.
struct BitRate {
    bool bMeasured = false;
    uint32_t ulValue = 0;
};

// Everything a report shows at one moment.
struct ReceiveState {
    ReceiveCounts stCounts;
    BitRate stBitRate;
    double dSeconds = 0;           // since the open
    const qwtools::StreamCheck* pCheck = nullptr;
    bool bForward = false;
};

// The progress line on stderr, rewritten in place; shown only when enabled
// (stderr is a terminal and --quiet is not given).
class ProgressLine {
public:
    explicit ProgressLine(bool bEnabled) : m_bEnabled(bEnabled) {}
    void show(const ReceiveState& stState);
    // Ends the line, so that what follows starts on a fresh one.
    void end();

private:
    bool m_bEnabled;
    bool m_bShown = false;
};

// "qw-stream-receiver: packets=… bytes=… seconds=… bit_rate=… …
// stopped=…", then "qw-stream-receiver: ssrc=0x… packets=… lost=…" per SSRC
// when there are several; each line ends with a newline.
std::string summaryLines(const ReceiveState& stState, const char* pszStopped);

// --stats-json: one JSON object per line, flushed as it is written.
class StatsJsonFile {
public:
    StatsJsonFile() = default;
    ~StatsJsonFile() { close(); }
    StatsJsonFile(const StatsJsonFile&) = delete;
    StatsJsonFile& operator=(const StatsJsonFile&) = delete;

    bool open(const std::string& strPath, std::string& strError);
    // One line; pszStopped is given for the last one, at the end of the run.
    bool write(const ReceiveState& stState, const char* pszStopped, std::string& strError);
    void close();

private:
    FILE* m_pFile = nullptr;
    std::string m_strPath;
};

}  // namespace qwreceiver

#endif
