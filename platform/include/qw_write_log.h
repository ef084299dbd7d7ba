// Logging service of the source filter.
//
// Every message of the library goes through CQWWriteLog::writeLog. This
// library decides what is kept: records below the minimum level are dropped
// before anything is formatted; repeats of a record are folded (see
// setFoldWindow); the rest go to stderr by default, to a rotating file, and
// to a sink callback of the host's when one is set.
#ifndef QW_WRITE_LOG_H
#define QW_WRITE_LOG_H

#include <cstddef>

#include "qw_dll.h"

#if defined(__GNUC__)
#define QW_LOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QW_LOG_PRINTF(fmt, args)
#endif

enum tagQwLogLevel {
    QW_LOG_DEBUG = 1,    // time-outs and per-attempt failures
    QW_LOG_INFO = 2,     // the first-data notice
    QW_LOG_WARNING = 3,  // conditions after which work goes on
    QW_LOG_ERROR = 4,    // everything else
};

// Module identifier of the TCP source filter.
#define QW_LOG_MODULE_TCP_SOURCE 0x06000002UL

// One formatted record, as handed to a sink callback.
struct QwLogRecord {
    long long llTimeMs;   // wall clock, milliseconds since the epoch
    tagQwLogLevel eLevel;
    unsigned long ulCode;
    unsigned long ulModule;
    const char* pszFile;
    unsigned long ulLine;
    const char* pszText;  // the formatted message
};

// Called for each record that is written (past the level filter, not folded),
// on the thread that called writeLog, before writeLog returns. Several threads
// may call it at once.
typedef void (*PFN_QwLogSink)(const QwLogRecord* pstRecord, void* pUser);

class QWLOG_API CQWWriteLog {
public:
    static void writeLog(tagQwLogLevel level, unsigned long code, unsigned long module,
                         const char* file, unsigned long line, const char* format, ...)
        QW_LOG_PRINTF(6, 7);

    // Records below this level are dropped unformatted (default 2).
    static void setMinLevel(tagQwLogLevel level);
    static tagQwLogLevel getMinLevel();
    // Write records to a rotating file; an empty path goes back to stderr.
    // Returns false when the file cannot be opened (logging stays as it was).
    static bool setLogFile(const char* path, std::size_t maxBytes, std::size_t maxFiles);
    // Also write to stderr (default on; a log file switches it off).
    static void setStderr(bool enabled);
    // Hand every written record to the callback; null removes it. The counts
    // of records folded so far are written first, to the outputs in force.
    static void setSink(PFN_QwLogSink sink, void* user);

    // Folding of repeats: a record from the same file and line, with the same
    // level and code, within windowMs of the last one written from there is
    // counted instead of written (and not formatted). When the window has
    // ended, one record with the written one's level, code, file, line and
    // text followed by " [repeated N times]" gives the count; it is written
    // at the next call of writeLog from any site, at flush(), when the sink
    // or the log file changes, and (to stderr or the file only) when the
    // process exits. Default 1000 ms; 0 turns folding off. Up to 64 call
    // sites fold at once; records from further sites are written unfolded.
    // Windows run on the clock of qw_time.h (its test hook included). A new
    // window length starts every window afresh; counts folded so far are
    // written at once when folding goes off, else at the next record.
    static void setFoldWindow(unsigned long windowMs);
    static unsigned long getFoldWindow();
    // Writes the counts of all records folded so far, whether or not their
    // windows have ended, and flushes the log file.
    static void flush();
};

#endif
