/* System-service library: sockets, byte order, errors, sleep, memory and
 * string helpers for the source filter.
 *
 * Callers pass Windows Sockets numbers (family 2, type 1, level 0xFFFF, ...);
 * the implementation maps them to the host system's (on Windows they are
 * the system's own). The last error is the host system's own error number;
 * the conditions that callers compare it with are named below so that no
 * caller needs a system header. */
#ifndef QELM_H
#define QELM_H

#include <stddef.h>
#include <stdint.h>

#include "qw_dll.h"

#if defined(__GNUC__)
#define QELM_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QELM_PRINTF(fmt, args)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t QELM_SOCKET;
#define QELM_INVALID_SOCKET (-1)

/* Windows Sockets numbers, as the callers pass them. */
#define QELM_AF_INET 2
#define QELM_SOCK_STREAM 1
#define QELM_SOL_SOCKET 0xFFFF
#define QELM_SO_RCVBUF 0x1002
#define QELM_SO_ERROR 0x1007
#define QELM_SO_KEEPALIVE 0x0008
#define QELM_IPPROTO_TCP 6
#define QELM_TCP_KEEPIDLE 3     /* seconds of silence before the first probe */
#define QELM_TCP_KEEPCNT 16     /* unanswered probes that fail the connection */
#define QELM_TCP_KEEPINTVL 17   /* seconds between probes */
#define QELM_FIONBIO 0x8004667EU
#define QELM_POLLIN 0x0001  /* readable, or a connection waiting to be accepted */
#define QELM_POLLOUT 0x0002
#define QELM_POLLERR 0x0008
#define QELM_POLLHUP 0x0010
#define QELM_POLLNVAL 0x0020
#define QELM_INADDR_NONE 0xFFFFFFFFU

/* Last-error values that callers compare with (this system's numbering:
 * Windows Sockets errors on Windows, errno values elsewhere). */
#if defined(_WIN32)
#define QELM_ERR_INTERRUPTED 10004      /* interrupted call: a send is retried */
#define QELM_ERR_WOULD_BLOCK 10035      /* non-blocking call found nothing to do */
#define QELM_ERR_INVALID 10022          /* an argument was refused */
#define QELM_ERR_ALREADY 10037          /* a connect is already in progress */
#define QELM_ERR_IN_PROGRESS 10036      /* a non-blocking connect has started */
#define QELM_ERR_ALREADY_CONNECTED 10056 /* the socket is connected */
#define QELM_ERR_NO_MEMORY 8            /* an allocation failed */
#else
#define QELM_ERR_INTERRUPTED 4        /* interrupted call: a send is retried */
#define QELM_ERR_WOULD_BLOCK 11       /* non-blocking call found nothing to do */
#define QELM_ERR_INVALID 22           /* an argument was refused */
#define QELM_ERR_ALREADY 114          /* a connect is already in progress */
#define QELM_ERR_IN_PROGRESS 115      /* a non-blocking connect has started */
#define QELM_ERR_ALREADY_CONNECTED 106 /* the socket is connected */
#define QELM_ERR_NO_MEMORY 12         /* an allocation failed */
#endif

/* The 16-byte IPv4 address record: family, port and address in network
 * order, 8 zero bytes. */
typedef struct QELM_sockaddr_in {
    uint16_t sin_family;
    uint16_t sin_port;
    uint32_t sin_addr;
    uint8_t sin_zero[8];
} QELM_sockaddr_in;

/* One poll record: socket, requested events, returned events. */
typedef struct QELM_pollfd {
    QELM_SOCKET fd;
    int16_t events;
    int16_t revents;
} QELM_pollfd;

QELM_API QELM_SOCKET QELM_socket(int32_t lFamily, int32_t lType, int32_t lProtocol);
QELM_API int32_t QELM_setsockopt(QELM_SOCKET hSocket, int32_t lLevel, int32_t lOption,
                        const void* pValue, int32_t lValueLen);
QELM_API int32_t QELM_getsockopt(QELM_SOCKET hSocket, int32_t lLevel, int32_t lOption,
                        void* pValue, int32_t* plValueLen);
/* TCP keepalive on: the first probe after lIdleSec seconds of silence, then
 * one every lIntervalSec seconds; lProbes unanswered probes fail the
 * connection, and its next receive then fails with the system's time-out
 * error. 0 on success, -1 (last error set) when a value is refused. The
 * values read back with QELM_getsockopt: QELM_SO_KEEPALIVE at
 * QELM_SOL_SOCKET, the three others at QELM_IPPROTO_TCP. */
QELM_API int32_t QELM_setkeepalive(QELM_SOCKET hSocket, int32_t lIdleSec, int32_t lIntervalSec,
                          int32_t lProbes);
QELM_API int32_t QELM_ioctl(QELM_SOCKET hSocket, uint32_t ulRequest, uint32_t* pulArg);
QELM_API int32_t QELM_bind(QELM_SOCKET hSocket, const QELM_sockaddr_in* pstAddr, int32_t lAddrLen);
QELM_API int32_t QELM_listen(QELM_SOCKET hSocket, int32_t lBacklog);
QELM_API QELM_SOCKET QELM_accept(QELM_SOCKET hSocket, QELM_sockaddr_in* pstAddr, int32_t* plAddrLen);
QELM_API int32_t QELM_connect(QELM_SOCKET hSocket, const QELM_sockaddr_in* pstAddr, int32_t lAddrLen);
QELM_API int32_t QELM_poll(QELM_pollfd* pstFds, uint32_t ulCount, int32_t lTimeoutMs);
QELM_API int32_t QELM_recv(QELM_SOCKET hSocket, void* pBuf, uint32_t ulLen, int32_t lFlags);
QELM_API int32_t QELM_send(QELM_SOCKET hSocket, const void* pBuf, uint32_t ulLen, int32_t lFlags);
QELM_API int32_t QELM_closesocket(QELM_SOCKET hSocket);

/* Dotted IPv4 text to an address in network order; QELM_INADDR_NONE, with
 * the last error QELM_ERR_INVALID, when the text is not a dotted address. */
QELM_API uint32_t QELM_inet_addr(const char* pszText);
QELM_API uint16_t QELM_htons(uint16_t usValue);
QELM_API uint16_t QELM_ntohs(uint16_t usValue);
QELM_API uint32_t QELM_htonl(uint32_t ulValue);
QELM_API uint32_t QELM_ntohl(uint32_t ulValue);

QELM_API int32_t QELM_getlasterr(void);
/* Sets the last error, e.g. to put back the one a probing call replaced. */
QELM_API void QELM_setlasterr(int32_t lError);
QELM_API void QELM_msleep(uint32_t ulMilliseconds);

QELM_API void* QELM_malloc(uint32_t ulModule, size_t ulSize);
/* Frees the block whose address is stored in the pointer variable at
 * ppBlock; the caller then clears that variable. */
QELM_API void QELM_free(void* ppBlock);
QELM_API void* QELM_memcpy(void* pDst, const void* pSrc, size_t ulCount);
QELM_API void* QELM_memmove(void* pDst, const void* pSrc, size_t ulCount);
QELM_API void QELM_memzero(void* pDst, size_t ulCount);
QELM_API char* QELM_strncpy(char* pszDst, const char* pszSrc, size_t ulCount);
QELM_API int32_t QELM_snprintf(char* pszBuf, size_t ulSize, const char* pszFormat, ...) QELM_PRINTF(3, 4);

#ifdef __cplusplus
}
#endif

#endif
