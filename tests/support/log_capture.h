// Captures the library's log records through the logging service's sink, so
// that tests can check level, code, file and text of what was logged.
#ifndef QW_TEST_LOG_CAPTURE_H
#define QW_TEST_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "qw_write_log.h"

namespace qwtest {

struct LogEntry {
    int level;
    unsigned long code;
    unsigned long module;
    std::string file;
    std::string text;
};

// Installs a sink for its lifetime, with the minimum level and the folding
// window given and stderr switched off; restores the level, the window and
// stderr, and removes the sink, when it ends.
class ScopedLogSink {
public:
    ScopedLogSink(PFN_QwLogSink pfnSink, void* pUser, tagQwLogLevel eMinLevel,
                  unsigned long ulFoldWindowMs)
        : m_ePrevLevel(CQWWriteLog::getMinLevel()),
          m_ulPrevFoldWindow(CQWWriteLog::getFoldWindow()) {
        CQWWriteLog::setFoldWindow(ulFoldWindowMs);
        CQWWriteLog::setMinLevel(eMinLevel);
        CQWWriteLog::setStderr(false);
        CQWWriteLog::setSink(pfnSink, pUser);
    }
    ~ScopedLogSink() {
        CQWWriteLog::setSink(nullptr, nullptr);
        CQWWriteLog::setStderr(true);
        CQWWriteLog::setMinLevel(m_ePrevLevel);
        CQWWriteLog::setFoldWindow(m_ulPrevFoldWindow);
    }
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

private:
    tagQwLogLevel m_ePrevLevel;
    unsigned long m_ulPrevFoldWindow;
};

// Keeps every record for its lifetime, with the minimum level given (1 by
// default: everything), stderr switched off and folding of repeats off (0 ms
// by default), so that every record the plug-in hands over is seen.
class LogCapture {
public:
    explicit LogCapture(tagQwLogLevel eMinLevel = QW_LOG_DEBUG, unsigned long ulFoldWindowMs = 0)
        : m_objSink(&LogCapture::onRecord, this, eMinLevel, ulFoldWindowMs) {}
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> entries() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vecEntries;
    }
    void clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vecEntries.clear();
    }
    // Records whose text contains the fragment.
    std::vector<LogEntry> matching(const std::string& strFragment) const {
        std::vector<LogEntry> vecOut;
        for (const LogEntry& e : entries()) {
            if (e.text.find(strFragment) != std::string::npos) vecOut.push_back(e);
        }
        return vecOut;
    }
    size_t count(const std::string& strFragment) const { return matching(strFragment).size(); }
    // Texts only, in order, for comparing message sequences.
    std::vector<std::string> texts(int minLevel = 1) const {
        std::vector<std::string> vecOut;
        for (const LogEntry& e : entries()) {
            if (e.level >= minLevel) vecOut.push_back(e.text);
        }
        return vecOut;
    }

private:
    static void onRecord(const QwLogRecord* pstRecord, void* pUser) {
        LogCapture* pSelf = static_cast<LogCapture*>(pUser);
        std::lock_guard<std::mutex> guard(pSelf->m_mutex);
        pSelf->m_vecEntries.push_back(LogEntry{(int)pstRecord->eLevel, pstRecord->ulCode,
                                               pstRecord->ulModule, pstRecord->pszFile,
                                               pstRecord->pszText});
    }

    mutable std::mutex m_mutex;
    std::vector<LogEntry> m_vecEntries;
    ScopedLogSink m_objSink;  // last: installed once the members above exist
};

}  // namespace qwtest

#endif
