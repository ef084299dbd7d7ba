// System-service memory and string helpers on POSIX.
#include "qelm.h"
#include "qelm_fault_state.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

void* QELM_malloc(uint32_t ulModule, size_t ulSize) {
    (void)ulModule;  // kept for the host's accounting; not used here
    if (qelm::faultHit(QELM_FAULT_MALLOC)) {
        return nullptr;
    }
    void* pBlock = std::malloc(ulSize == 0 ? 1 : ulSize);
    if (pBlock == nullptr) {
        errno = ENOMEM;
    }
    return pBlock;
}

void QELM_free(void* ppBlock) {
    if (ppBlock == nullptr) {
        return;
    }
    // The argument is the address of a pointer variable of any object type.
    void* pBlock;
    std::memcpy(&pBlock, ppBlock, sizeof pBlock);
    std::free(pBlock);
}

void* QELM_memcpy(void* pDst, const void* pSrc, size_t ulCount) {
    return ulCount == 0 ? pDst : std::memcpy(pDst, pSrc, ulCount);
}

void* QELM_memmove(void* pDst, const void* pSrc, size_t ulCount) {
    return ulCount == 0 ? pDst : std::memmove(pDst, pSrc, ulCount);
}

void QELM_memzero(void* pDst, size_t ulCount) {
    if (ulCount != 0) {
        std::memset(pDst, 0, ulCount);
    }
}

char* QELM_strncpy(char* pszDst, const char* pszSrc, size_t ulCount) {
    return std::strncpy(pszDst, pszSrc, ulCount);
}

int32_t QELM_snprintf(char* pszBuf, size_t ulSize, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    int lWritten = std::vsnprintf(pszBuf, ulSize, pszFormat, args);
    va_end(args);
    return lWritten;
}

}  // extern "C"
