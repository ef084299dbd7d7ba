// Helpers shared by the fuzz targets: a failed check that libFuzzer reports
// as a crash, a reader of the input's configuration bytes, and a log sink
// that checks and counts every record without printing anything.
#ifndef QW_FUZZ_SUPPORT_H
#define QW_FUZZ_SUPPORT_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qw_write_log.h"

// A broken invariant: print where and why, then abort so that libFuzzer
// keeps the input as a crash.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "fuzz check failed: %s at %s:%d\n", #cond, __FILE__,    \
                         __LINE__);                                                       \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace qwfuzz {

// Takes bytes from the front of the input; past its end every read is 0.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : m_p(p), m_n(n) {}
    uint8_t u8() { return m_pos < m_n ? m_p[m_pos++] : 0; }
    uint16_t u16() { uint16_t hi = u8(); return (uint16_t)((hi << 8) | u8()); }
    uint32_t u32() { uint32_t hi = u16(); return (hi << 16) | u16(); }
    const uint8_t* rest() const { return m_p + (m_pos < m_n ? m_pos : m_n); }
    size_t restLen() const { return m_pos < m_n ? m_n - m_pos : 0; }

private:
    const uint8_t* m_p;
    size_t m_n;
    size_t m_pos = 0;
};

// Every record the library logs passes here. The text has been formatted by
// then, so wrong format arguments show up under the sanitizers; the record
// itself is checked for the shape every message of the library has.
struct LogCounter {
    std::atomic<uint64_t> ullRecords{0};
    uint32_t ulPortID = 0;
};

inline LogCounter& logCounter() {
    static LogCounter* pCounter = new LogCounter();
    return *pCounter;
}

inline void onLogRecord(const QwLogRecord* pstRecord, void* pUser) {
    LogCounter* pCounter = static_cast<LogCounter*>(pUser);
    FUZZ_CHECK(pstRecord != nullptr && pstRecord->pszText != nullptr && pstRecord->pszFile != nullptr);
    FUZZ_CHECK(pstRecord->eLevel >= QW_LOG_DEBUG && pstRecord->eLevel <= QW_LOG_ERROR);
    FUZZ_CHECK(pstRecord->ulModule == QW_LOG_MODULE_TCP_SOURCE);
    FUZZ_CHECK(std::strcmp(pstRecord->pszFile, "qw_tcp_source") == 0 ||
               std::strcmp(pstRecord->pszFile, "tcp_connect_obj") == 0);
    const char* pszText = pstRecord->pszText;
    FUZZ_CHECK(std::strncmp(pszText, "[CTcpNetSource::", 16) == 0 ||
               std::strncmp(pszText, "[CTcpConnectObj::", 17) == 0);
    char szPrefix[32];
    std::snprintf(szPrefix, sizeof szPrefix, "[PortID: %u]", pCounter->ulPortID);
    FUZZ_CHECK(std::strstr(pszText, szPrefix) != nullptr);
    pCounter->ullRecords.fetch_add(1, std::memory_order_relaxed);
}

// Nothing reaches stderr; records go to the counting sink. With bVerbose
// every level is formatted, otherwise only level 4 (still through the sink).
inline void quietLog(bool bVerbose) {
    CQWWriteLog::setMinLevel(bVerbose ? QW_LOG_DEBUG : QW_LOG_ERROR);
}

inline void installLogSink(uint32_t ulPortID) {
    logCounter().ulPortID = ulPortID;
    CQWWriteLog::setStderr(false);
    CQWWriteLog::setSink(&onLogRecord, &logCounter());
    quietLog(false);
}

}  // namespace qwfuzz

#endif
