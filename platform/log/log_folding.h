// Folding of repeated log records: a record from the same call site (file and
// line) with the same level and code as one written less than a window ago is
// counted instead of written; once the window has ended, one record says how
// many were folded. Memory is a fixed table of call sites, allocated once.
#ifndef QW_LOG_FOLDING_H
#define QW_LOG_FOLDING_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "qw_write_log.h"

namespace qwlog {

constexpr std::size_t kMaxText = 1024;    // longest formatted text, terminator included
constexpr std::size_t kMaxFile = 64;      // longest file name kept for a summary
constexpr std::size_t kFoldSites = 64;    // call sites folded at the same time
constexpr unsigned long kDefaultFoldWindowMs = 1000;

// What a call site's window folded, ready to be written as one record.
struct FoldSummary {
    tagQwLogLevel eLevel;
    unsigned long ulCode;
    unsigned long ulModule;
    unsigned long ulLine;
    char szFile[kMaxFile];
    char szText[kMaxText + 48];  // the first record's text and the repeat count
};

class CLogFolder {
public:
    CLogFolder();

    void setWindow(unsigned long ulWindowMs);
    unsigned long window() const { return m_ulWindowMs.load(std::memory_order_relaxed); }

    // True while some window holds folded records; one relaxed load.
    bool pending() const {
        return m_llNextDue.load(std::memory_order_relaxed) != kNoneDue;
    }

    // Decides on one record that passed the level filter. Returns false when
    // it is folded (counted, not formatted); otherwise formats it into
    // pszOut (kMaxText bytes) and opens a window for its call site.
    bool admit(tagQwLogLevel eLevel, unsigned long ulCode, unsigned long ulModule,
               const char* pszFile, unsigned long ulLine, long long llNow, const char* pszFormat,
               va_list args, char* pszOut);

    // Takes the summary of one window that has ended by llNow and folded
    // records (bAll: of any window, ended or not). False when there is none.
    bool takeSummary(long long llNow, bool bAll, FoldSummary& stOut);

private:
    static constexpr long long kNoneDue = INT64_MAX;

    struct Site {
        bool bUsed = false;
        tagQwLogLevel eLevel = QW_LOG_DEBUG;
        unsigned long ulCode = 0;
        unsigned long ulModule = 0;
        unsigned long ulLine = 0;
        long long llStart = 0;       // when the written record opened the window
        uint64_t ullFolded = 0;      // records counted since
        char szFile[kMaxFile] = {};
        char szText[kMaxText] = {};  // the written record's text
    };

    bool ended(const Site& s, long long llNow) const {
        return llNow - s.llStart >= (long long)m_ulWindowMs.load(std::memory_order_relaxed);
    }
    Site* find(tagQwLogLevel eLevel, unsigned long ulCode, const char* pszFile,
               unsigned long ulLine, long long llNow);
    Site* freeSite(long long llNow);

    std::mutex m_mutex;
    std::atomic<unsigned long> m_ulWindowMs{kDefaultFoldWindowMs};
    // Earliest end of a window with folded records (kNoneDue: none); may be
    // earlier than the real one, never later.
    std::atomic<long long> m_llNextDue{kNoneDue};
    Site m_astSites[kFoldSites];
};

}  // namespace qwlog

#endif
