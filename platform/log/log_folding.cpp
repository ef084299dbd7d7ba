// Folding of repeated log records (see log_folding.h). Every decision is
// taken under one mutex over a fixed table; a folded record costs a scan of
// the table and a counter increment, and is never formatted.
#include "log_folding.h"

#include <cstdio>
#include <cstring>

namespace qwlog {

namespace {

void copyText(char* pszTo, std::size_t ulSize, const char* pszFrom) {
    std::size_t ulLen = std::strlen(pszFrom);
    if (ulLen >= ulSize) ulLen = ulSize - 1;
    std::memcpy(pszTo, pszFrom, ulLen);
    pszTo[ulLen] = '\0';
}

}  // namespace

CLogFolder::CLogFolder() = default;

void CLogFolder::setWindow(unsigned long ulWindowMs) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_ulWindowMs.store(ulWindowMs, std::memory_order_relaxed);
    // Every window starts afresh; folded counts stay until taken, due at once.
    bool bFolded = false;
    for (Site& s : m_astSites) {
        if (s.ullFolded == 0) {
            s.bUsed = false;
        } else {
            s.llStart = INT64_MIN / 2;
            bFolded = true;
        }
    }
    m_llNextDue.store(bFolded ? INT64_MIN : kNoneDue, std::memory_order_relaxed);
}

// The site of the call site's open window, else one whose window has ended.
CLogFolder::Site* CLogFolder::find(tagQwLogLevel eLevel, unsigned long ulCode,
                                   const char* pszFile, unsigned long ulLine, long long llNow) {
    Site* pEnded = nullptr;
    for (Site& s : m_astSites) {
        if (s.bUsed && s.ulLine == ulLine && s.eLevel == eLevel && s.ulCode == ulCode &&
            std::strncmp(s.szFile, pszFile, kMaxFile - 1) == 0) {
            if (!ended(s, llNow)) return &s;
            pEnded = &s;
        }
    }
    return pEnded;
}

CLogFolder::Site* CLogFolder::freeSite(long long llNow) {
    for (Site& s : m_astSites) {
        if (!s.bUsed || (s.ullFolded == 0 && ended(s, llNow))) return &s;
    }
    return nullptr;
}

bool CLogFolder::admit(tagQwLogLevel eLevel, unsigned long ulCode, unsigned long ulModule,
                       const char* pszFile, unsigned long ulLine, long long llNow,
                       const char* pszFormat, va_list args, char* pszOut) {
    std::lock_guard<std::mutex> guard(m_mutex);
    Site* pSite = find(eLevel, ulCode, pszFile, ulLine, llNow);
    if (pSite != nullptr && !ended(*pSite, llNow)) {
        if (pSite->ullFolded++ == 0) {
            long long llEnd = pSite->llStart + (long long)window();
            if (llEnd < m_llNextDue.load(std::memory_order_relaxed)) {
                m_llNextDue.store(llEnd, std::memory_order_relaxed);
            }
        }
        return false;
    }
    std::vsnprintf(pszOut, kMaxText, pszFormat, args);
    // A site whose window ended with folded records still holds them until
    // its summary is taken; the record then opens its window in another site.
    if (pSite == nullptr || pSite->ullFolded != 0) pSite = freeSite(llNow);
    if (pSite == nullptr) return true;  // table full: written, not folded
    pSite->bUsed = true;
    pSite->eLevel = eLevel;
    pSite->ulCode = ulCode;
    pSite->ulModule = ulModule;
    pSite->ulLine = ulLine;
    pSite->llStart = llNow;
    pSite->ullFolded = 0;
    copyText(pSite->szFile, sizeof pSite->szFile, pszFile);
    copyText(pSite->szText, sizeof pSite->szText, pszOut);
    return true;
}

bool CLogFolder::takeSummary(long long llNow, bool bAll, FoldSummary& stOut) {
    if (!bAll && llNow < m_llNextDue.load(std::memory_order_relaxed)) return false;
    std::lock_guard<std::mutex> guard(m_mutex);
    long long llNextDue = kNoneDue;
    for (Site& s : m_astSites) {
        if (!s.bUsed || s.ullFolded == 0) continue;
        if (bAll || ended(s, llNow)) {
            stOut.eLevel = s.eLevel;
            stOut.ulCode = s.ulCode;
            stOut.ulModule = s.ulModule;
            stOut.ulLine = s.ulLine;
            copyText(stOut.szFile, sizeof stOut.szFile, s.szFile);
            std::snprintf(stOut.szText, sizeof stOut.szText, "%s [repeated %llu times]", s.szText,
                          (unsigned long long)s.ullFolded);
            s.ullFolded = 0;
            s.bUsed = false;
            // Left as it was: the next call looks again and tightens it.
            return true;
        }
        long long llEnd = s.llStart + (long long)window();
        if (llEnd < llNextDue) llNextDue = llEnd;
    }
    m_llNextDue.store(llNextDue, std::memory_order_relaxed);
    return false;
}

}  // namespace qwlog
