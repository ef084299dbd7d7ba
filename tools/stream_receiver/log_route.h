// The plug-in's log records as the receiver handles them. The receiver takes
// every record, down to level 1, through the logging library's sink: it
// writes those at the level the user asked for to stderr or to the log file,
// in the library's own line format, and watches all of them, through the
// wrapper's classifier, for what the receiver must know and no read result
// tells: why the last connect or accept attempt failed (a level-1 record),
// that a connection came up, that the source begins to reconnect, that its
// attempt budget is used up, and that frames were too large for the reads.
// Notices (level 4 with code 0: something went right) are written as INFO.
#ifndef QW_RECEIVER_LOG_ROUTE_H
#define QW_RECEIVER_LOG_ROUTE_H

#include <cstdio>
#include <mutex>
#include <string>

#include "qw_tcp_source/plugin_host.h"
#include "qw_write_log.h"

namespace qwreceiver {

// A log file that is rotated as the logging library rotates its own:
// "x.log" grows to the size given, then becomes "x.1.log" (older ones move
// up, the oldest beyond the count is removed) and a new "x.log" starts.
class RotatingLogFile {
public:
    RotatingLogFile() = default;
    ~RotatingLogFile() { close(); }
    RotatingLogFile(const RotatingLogFile&) = delete;
    RotatingLogFile& operator=(const RotatingLogFile&) = delete;

    // Opens the file for appending, creating the file alone (no folder);
    // false with the system's reason in strError.
    bool open(const std::string& strPath, size_t ulMaxBytes, size_t ulMaxFiles, std::string& strError);
    void write(const char* pszLine, size_t ulLen, bool bFlush);
    void close();

private:
    std::string rotatedName(size_t ulIndex) const;
    void rotate();

    std::string m_strPath;
    FILE* m_pFile = nullptr;
    size_t m_ulMaxBytes = 0;
    size_t m_ulMaxFiles = 0;
    size_t m_ulSize = 0;
};

class LogRoute {
public:
    LogRoute() = default;
    ~LogRoute() { remove(); }
    LogRoute(const LogRoute&) = delete;
    LogRoute& operator=(const LogRoute&) = delete;

    // Records of iLevel and above (0: the library's minimum level) go to
    // strFile when it is given, else to stderr. False with strError set
    // when the file cannot be opened.
    bool install(int iLevel, const std::string& strFile, std::string& strError);
    // Writes what the library still holds folded, then gives the library
    // back its own outputs and level; closes the file.
    void remove();

    // Whether the source began to reconnect since the last call.
    bool takeReconnecting();
    // Whether a record said that the attempt budget is used up.
    bool budgetUsedUp();
    // Why the last attempt failed, or what became of the connection
    // ("Connection refused (system error 111)"); empty before any attempt.
    std::string lastCause();
    // Frames too large for the read's capacity since the install: none when
    // ulFrames is 0, else the largest frame's length and the capacity.
    struct RefusedFrames {
        uint64_t ullFrames = 0;
        uint32_t ulLargest = 0;
        uint32_t ulCapacity = 0;
    };
    RefusedFrames refusedFrames();
    // The system's reason of the first failure to set up the socket
    // ("Address already in use (system error 98)"); empty when none.
    std::string setupCause();

private:
    static void onRecord(const QwLogRecord* pstRecord, void* pUser);
    void handle(const QwLogRecord& stRecord);
    void watch(const qwhost::RecordInfo& stInfo);

    std::mutex m_mutex;
    bool m_bInstalled = false;
    int m_iLevel = QW_LOG_INFO;
    tagQwLogLevel m_eLibraryLevel = QW_LOG_INFO;
    RotatingLogFile m_objFile;
    bool m_bToFile = false;
    bool m_bReconnecting = false;
    bool m_bBudgetUsedUp = false;
    std::string m_strCause;
    bool m_bSystemCause = false;  // m_strCause is a system error of a connect
    bool m_bLinkUp = false;       // a record showed the connection up since the last loss
    RefusedFrames m_stRefused;
    std::string m_strSetupCause;
};

}  // namespace qwreceiver

#endif
