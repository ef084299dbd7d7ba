// Shared state of the fault-injection seam, consulted by every operation that
// can be made to fail.
#ifndef QELM_FAULT_STATE_H
#define QELM_FAULT_STATE_H

#include "qelm_fault.h"

namespace qelm {

// Counts the call; returns true (with the last error set) when it is to fail.
bool faultHit(QELM_FaultPoint ePoint);
// The most bytes one send may hand to the system (0: no limit).
uint32_t sendLimit();

}  // namespace qelm

#endif
