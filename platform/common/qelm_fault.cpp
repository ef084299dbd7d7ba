// Fault injection seam: per-operation failure counts and call counters.
#include "qelm_fault_state.h"

#include "qelm.h"

#include <atomic>

namespace {

// Keeps one slot of atomics per operation, so tests can make chosen calls fail and count the calls
// made. A test arms a slot, and the operation then asks its slot on each call whether to fail. A
// shared armed flag lets calls skip the failure count while no fault has been injected since the
// last reset.
struct FaultSlot {
    std::atomic<int32_t> lRemaining{0};  // < 0: fail forever
    std::atomic<int32_t> lError{0};
    std::atomic<uint32_t> ulCalls{0};
};

FaultSlot g_astFaults[QELM_FAULT_POINT_COUNT];
std::atomic<uint32_t> g_ulSendLimit{0};
// Fast path: no fault armed, nothing to look at but the counter.
std::atomic<bool> g_bArmed{false};

}  // namespace

namespace qelm {

bool faultHit(QELM_FaultPoint ePoint) {
    FaultSlot& stSlot = g_astFaults[ePoint];
    // Counted before the armed check, so calls are tallied even when no fault is set.
    stSlot.ulCalls.fetch_add(1, std::memory_order_relaxed);
    if (!g_bArmed.load(std::memory_order_relaxed)) {
        return false;
    }
    int32_t lLeft = stSlot.lRemaining.load(std::memory_order_relaxed);
    while (lLeft != 0) {
        int32_t lNext = lLeft < 0 ? lLeft : lLeft - 1;
        // The exchange lets one thread claim each failure; a lost race reloads lLeft and tries
        // again. A count of 2 goes 2, 1, 0 and the third call succeeds, while a negative count is
        // written back unchanged.
        if (stSlot.lRemaining.compare_exchange_weak(lLeft, lNext, std::memory_order_relaxed)) {
            QELM_setlasterr(stSlot.lError.load(std::memory_order_relaxed));
            return true;
        }
    }
    return false;
}

uint32_t sendLimit() { return g_ulSendLimit.load(std::memory_order_relaxed); }

}  // namespace qelm

extern "C" {

void QELM_fault_inject(QELM_FaultPoint ePoint, int32_t lError, int32_t lCount) {
    if (ePoint < 0 || ePoint >= QELM_FAULT_POINT_COUNT) {
        return;
    }
    g_astFaults[ePoint].lError.store(lError, std::memory_order_relaxed);
    g_astFaults[ePoint].lRemaining.store(lCount, std::memory_order_relaxed);
    // Stays set after the counts run out, until a reset; a count of 0 turns off just this
    // operation's fault.
    g_bArmed.store(true, std::memory_order_relaxed);
}

void QELM_fault_limit_send(uint32_t ulMaxBytes) {
    g_ulSendLimit.store(ulMaxBytes, std::memory_order_relaxed);
}

void QELM_fault_reset(void) {
    g_bArmed.store(false, std::memory_order_relaxed);
    for (FaultSlot& stSlot : g_astFaults) {
        stSlot.lRemaining.store(0, std::memory_order_relaxed);
        stSlot.lError.store(0, std::memory_order_relaxed);
        stSlot.ulCalls.store(0, std::memory_order_relaxed);
    }
    // The send limit is cleared too, so the next test starts without one.
    g_ulSendLimit.store(0, std::memory_order_relaxed);
}

uint32_t QELM_fault_calls(QELM_FaultPoint ePoint) {
    if (ePoint < 0 || ePoint >= QELM_FAULT_POINT_COUNT) {
        return 0;
    }
    return g_astFaults[ePoint].ulCalls.load(std::memory_order_relaxed);
}

}  // extern "C"
