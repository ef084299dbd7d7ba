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

// Installs itself as the sink for its lifetime, with the minimum level given
// (1 by default: everything) and stderr switched off.
class LogCapture {
public:
    explicit LogCapture(tagQwLogLevel eMinLevel = QW_LOG_DEBUG) {
        m_ePrevLevel = CQWWriteLog::getMinLevel();
        CQWWriteLog::setMinLevel(eMinLevel);
        CQWWriteLog::setStderr(false);
        CQWWriteLog::setSink(&LogCapture::onRecord, this);
    }
    ~LogCapture() {
        CQWWriteLog::setSink(nullptr, nullptr);
        CQWWriteLog::setStderr(true);
        CQWWriteLog::setMinLevel(m_ePrevLevel);
    }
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
    tagQwLogLevel m_ePrevLevel;
};

}  // namespace qwtest

#endif
