// Address and byte-order conversion and the last error on POSIX: shared by
// the socket implementations.
#include "qelm.h"

#include <arpa/inet.h>
#include <cerrno>

extern "C" {

uint32_t QELM_inet_addr(const char* pszText) {
    in_addr stAddr;
    if (pszText == nullptr || ::inet_pton(AF_INET, pszText, &stAddr) != 1) {
        errno = EINVAL;
        return QELM_INADDR_NONE;
    }
    return stAddr.s_addr;
}

uint16_t QELM_htons(uint16_t usValue) { return htons(usValue); }
uint16_t QELM_ntohs(uint16_t usValue) { return ntohs(usValue); }
uint32_t QELM_htonl(uint32_t ulValue) { return htonl(ulValue); }
uint32_t QELM_ntohl(uint32_t ulValue) { return ntohl(ulValue); }

int32_t QELM_getlasterr(void) { return errno; }
void QELM_setlasterr(int32_t lError) { errno = lError; }

}  // extern "C"
