// System-service sleep on Windows.
#include "qelm.h"
#include "qelm_fault_state.h"

#include <windows.h>

extern "C" {

void QELM_msleep(uint32_t ulMilliseconds) {
    DWORD ulSaved = ::GetLastError();  // a sleep is no failure: keep the last error
    (void)qelm::faultHit(QELM_FAULT_MSLEEP);  // counted for the tests
    ::Sleep(ulMilliseconds);
    ::SetLastError(ulSaved);
}

}  // extern "C"
