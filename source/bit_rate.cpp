// Receive bit rate: the read path counts every received chunk; the rate is
// recomputed about once a second, by the read path once more than 10240
// receives have been counted, or by getBitRate.
#include "qw_tcp_source.h"

#include <ace/Guard_T.h>

#include "qw_time.h"

namespace {

constexpr uint32_t kRecvCountBeforeClock = 10240;
constexpr long long kIntervalMs = 1000;

// The largest rate a 32-bit value can report that is still a multiple of 80.
constexpr uint64_t kMaxBitRate = 4294967280ULL;
static_assert(kMaxBitRate % 80 == 0 && kMaxBitRate <= 0xFFFFFFFFULL && 0xFFFFFFFFULL - kMaxBitRate < 80,
              "the cap is the largest 32-bit multiple of 80");

// Bits per second: ((bytes * 100) / ms) * 80, as a multiple of 80. 64-bit
// intermediates so that a fast stream cannot wrap; capped so that the rate
// stays a multiple of 80.
uint32_t rateOf(uint64_t ullBytes, long long llElapsedMs) {
    uint64_t ullRate = (ullBytes * 100U / (uint64_t)llElapsedMs) * 80U;
    return ullRate > kMaxBitRate ? (uint32_t)kMaxBitRate : (uint32_t)ullRate;
}

}  // namespace

// Caller holds m_objRateLock.
void CTcpNetSource::computeBitRate(long long llNow) {
    m_ulBitRate = rateOf(m_ulRecvBytes.exchange(0, std::memory_order_relaxed),
                         llNow - m_llRateStartTime);
    m_llRateStartTime = llNow;
}

void CTcpNetSource::updateBitRate(uint32_t ulReceived) {
    m_ulRecvBytes.fetch_add(ulReceived, std::memory_order_relaxed);
    if (m_ulRecvCount.fetch_add(1, std::memory_order_relaxed) + 1 <= kRecvCountBeforeClock) {
        return;
    }
    long long llNow = CQWTime::getCurrentTime();
    ACE_Guard<ACE_Thread_Mutex> objGuard(m_objRateLock);
    if (!objGuard.locked()) {
        return;
    }
    if (llNow - m_llRateStartTime <= kIntervalMs) {
        return;  // the counters keep running until a second has passed
    }
    computeBitRate(llNow);
    m_ulRecvCount.store(0, std::memory_order_relaxed);
}

uint32_t CTcpNetSource::getBitRate(uint32_t* pulBitRate) {
    long long llNow = CQWTime::getCurrentTime();
    ACE_Guard<ACE_Thread_Mutex> objGuard(m_objRateLock);
    if (!objGuard.locked()) {
        return ERR_FAIL;
    }
    if (llNow - m_llRateStartTime > kIntervalMs) {
        computeBitRate(llNow);  // the read path's receive count is left alone
    }
    if (pulBitRate != nullptr) {
        *pulBitRate = m_ulBitRate;
    }
    return ERR_OK;
}
