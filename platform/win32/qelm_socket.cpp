// System-service sockets on Windows Sockets 2. The callers' numbers are this
// system's own, so options and levels pass through; only the poll events
// and the would-block of a non-blocking connect are translated. The library
// starts Windows Sockets itself on its first call that needs it.
#include "qelm.h"
#include "qelm_fault_state.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstring>

static_assert(QELM_ERR_INTERRUPTED == WSAEINTR, "interrupted-call number");
static_assert(QELM_ERR_WOULD_BLOCK == WSAEWOULDBLOCK, "would-block number");
static_assert(QELM_ERR_INVALID == WSAEINVAL, "invalid-argument number");
static_assert(QELM_ERR_ALREADY == WSAEALREADY, "already-in-progress number");
static_assert(QELM_ERR_IN_PROGRESS == WSAEINPROGRESS, "in-progress number");
static_assert(QELM_ERR_ALREADY_CONNECTED == WSAEISCONN, "already-connected number");
static_assert(QELM_ERR_NO_MEMORY == ERROR_NOT_ENOUGH_MEMORY, "out-of-memory number");
static_assert(QELM_AF_INET == AF_INET && QELM_SOCK_STREAM == SOCK_STREAM, "socket kinds");
static_assert(QELM_SOL_SOCKET == SOL_SOCKET && QELM_IPPROTO_TCP == IPPROTO_TCP, "option levels");
static_assert(QELM_SO_RCVBUF == SO_RCVBUF && QELM_SO_ERROR == SO_ERROR &&
                  QELM_SO_KEEPALIVE == SO_KEEPALIVE, "socket options");
static_assert((long)QELM_FIONBIO == (long)FIONBIO, "non-blocking request");
static_assert(sizeof(QELM_sockaddr_in) == sizeof(sockaddr_in), "the address record is 16 bytes");
static_assert(sizeof(QELM_pollfd) == 8, "the poll record is 8 bytes");

// TCP keepalive option numbers of Windows 10 1709 and later; older headers
// lack them.
#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE 3
#endif
#ifndef TCP_KEEPCNT
#define TCP_KEEPCNT 16
#endif
#ifndef TCP_KEEPINTVL
#define TCP_KEEPINTVL 17
#endif
static_assert(QELM_TCP_KEEPIDLE == TCP_KEEPALIVE && QELM_TCP_KEEPCNT == TCP_KEEPCNT &&
                  QELM_TCP_KEEPINTVL == TCP_KEEPINTVL, "keepalive options");

namespace {

using qelm::faultHit;

// Windows Sockets 2.2, started once for the process and left running: a
// host may still use sockets of its own after unloading the plug-in.
bool socketsStarted() {
    static const int s_lStartError = [] {
        WSADATA stData;
        return WSAStartup(MAKEWORD(2, 2), &stData);
    }();
    if (s_lStartError != 0) {
        WSASetLastError(s_lStartError);
        return false;
    }
    return true;
}

// Handles of Windows Sockets fit in 32 bits (they are kernel handles), so
// the callers' 32-bit socket type carries them unchanged, also on 64-bit.
SOCKET toSystem(QELM_SOCKET hSocket) {
    return hSocket == QELM_INVALID_SOCKET ? INVALID_SOCKET : (SOCKET)(uint32_t)hSocket;
}

QELM_SOCKET fromSystem(SOCKET hSocket) {
    return hSocket == INVALID_SOCKET ? QELM_INVALID_SOCKET : (QELM_SOCKET)(uint32_t)hSocket;
}

bool isReadableOption(int32_t lLevel, int32_t lOption) {
    if (lLevel == QELM_SOL_SOCKET) {
        return lOption == QELM_SO_RCVBUF || lOption == QELM_SO_ERROR ||
               lOption == QELM_SO_KEEPALIVE;
    }
    return lLevel == QELM_IPPROTO_TCP &&
           (lOption == QELM_TCP_KEEPIDLE || lOption == QELM_TCP_KEEPINTVL ||
            lOption == QELM_TCP_KEEPCNT);
}

// The poll bits of Windows Sockets: readable and writable as the normal-data
// bits (WSAPoll refuses the others as requests).
short toSystemEvents(int16_t sEvents) {
    short sSys = 0;
    if (sEvents & QELM_POLLIN) sSys |= POLLRDNORM;
    if (sEvents & QELM_POLLOUT) sSys |= POLLWRNORM;
    return sSys;
}

int16_t fromSystemEvents(short sSys) {
    int16_t sEvents = 0;
    if (sSys & (POLLRDNORM | POLLRDBAND)) sEvents |= QELM_POLLIN;
    if (sSys & POLLWRNORM) sEvents |= QELM_POLLOUT;
    if (sSys & POLLERR) sEvents |= QELM_POLLERR;
    if (sSys & POLLHUP) sEvents |= QELM_POLLHUP;
    if (sSys & POLLNVAL) sEvents |= QELM_POLLNVAL;
    return sEvents;
}

int32_t clampLength(uint32_t ulLen) { return ulLen > 0x7FFFFFFFU ? 0x7FFFFFFF : (int32_t)ulLen; }

}  // namespace

extern "C" {

QELM_SOCKET QELM_socket(int32_t lFamily, int32_t lType, int32_t lProtocol) {
    if (faultHit(QELM_FAULT_SOCKET)) {
        return QELM_INVALID_SOCKET;
    }
    if (!socketsStarted()) {
        return QELM_INVALID_SOCKET;
    }
    if (lFamily != QELM_AF_INET || lType != QELM_SOCK_STREAM) {
        WSASetLastError(WSAEAFNOSUPPORT);
        return QELM_INVALID_SOCKET;
    }
    // Not inherited by child processes of the host, as on Linux.
    return fromSystem(::WSASocketW(AF_INET, SOCK_STREAM, lProtocol, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

int32_t QELM_setsockopt(QELM_SOCKET hSocket, int32_t lLevel, int32_t lOption,
                        const void* pValue, int32_t lValueLen) {
    if (faultHit(QELM_FAULT_SETSOCKOPT)) {
        return -1;
    }
    if (lLevel != QELM_SOL_SOCKET || lOption != QELM_SO_RCVBUF || pValue == nullptr ||
        lValueLen != 4) {
        WSASetLastError(WSAENOPROTOOPT);
        return -1;
    }
    return ::setsockopt(toSystem(hSocket), SOL_SOCKET, SO_RCVBUF,
                        static_cast<const char*>(pValue), sizeof(int32_t)) != 0 ? -1 : 0;
}

int32_t QELM_getsockopt(QELM_SOCKET hSocket, int32_t lLevel, int32_t lOption,
                        void* pValue, int32_t* plValueLen) {
    if (faultHit(QELM_FAULT_GETSOCKOPT)) {
        return -1;
    }
    if (pValue == nullptr || plValueLen == nullptr || *plValueLen < 4) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    if (!isReadableOption(lLevel, lOption)) {
        WSASetLastError(WSAENOPROTOOPT);
        return -1;
    }
    int32_t lValue = 0;
    int lLen = sizeof lValue;
    if (::getsockopt(toSystem(hSocket), lLevel, lOption, reinterpret_cast<char*>(&lValue),
                     &lLen) != 0) {
        return -1;
    }
    // A BOOL option may come back as one byte.
    if (lLen == 1) {
        lValue = (int32_t)(reinterpret_cast<const unsigned char*>(&lValue)[0]);
    }
    std::memcpy(pValue, &lValue, sizeof lValue);
    *plValueLen = sizeof lValue;
    return 0;
}

int32_t QELM_setkeepalive(QELM_SOCKET hSocket, int32_t lIdleSec, int32_t lIntervalSec,
                          int32_t lProbes) {
    if (faultHit(QELM_FAULT_KEEPALIVE)) {
        return -1;
    }
    // Windows counts at most 255 probes and keeps the times in milliseconds.
    if (lIdleSec <= 0 || lIntervalSec <= 0 || lProbes <= 0 || lProbes > 255 ||
        lIdleSec > 0x7FFFFFFF / 1000 || lIntervalSec > 0x7FFFFFFF / 1000) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    SOCKET hSys = toSystem(hSocket);
    // The probe count first: systems that have the option take it; on
    // older ones the count is the system's own (ten probes) and timing and
    // switch still apply.
    DWORD ulProbes = (DWORD)lProbes;
    if (::setsockopt(hSys, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&ulProbes),
                     sizeof ulProbes) != 0 &&
        WSAGetLastError() != WSAENOPROTOOPT && WSAGetLastError() != WSAEINVAL) {
        return -1;
    }
    // Switch and timing in one request: a refusal leaves keepalive off
    // rather than on with the system's defaults (two hours of silence).
    tcp_keepalive stValues;
    stValues.onoff = 1;
    stValues.keepalivetime = (ULONG)lIdleSec * 1000U;
    stValues.keepaliveinterval = (ULONG)lIntervalSec * 1000U;
    DWORD ulReturned = 0;
    return ::WSAIoctl(hSys, SIO_KEEPALIVE_VALS, &stValues, sizeof stValues, nullptr, 0,
                      &ulReturned, nullptr, nullptr) != 0 ? -1 : 0;
}

int32_t QELM_ioctl(QELM_SOCKET hSocket, uint32_t ulRequest, uint32_t* pulArg) {
    if (faultHit(QELM_FAULT_IOCTL)) {
        return -1;
    }
    if (ulRequest != QELM_FIONBIO || pulArg == nullptr) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    u_long ulMode = *pulArg != 0 ? 1 : 0;
    return ::ioctlsocket(toSystem(hSocket), FIONBIO, &ulMode) != 0 ? -1 : 0;
}

int32_t QELM_bind(QELM_SOCKET hSocket, const QELM_sockaddr_in* pstAddr, int32_t lAddrLen) {
    if (faultHit(QELM_FAULT_BIND)) {
        return -1;
    }
    if (pstAddr == nullptr || lAddrLen != sizeof(QELM_sockaddr_in)) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    // Windows binds a port again while connections that used it linger in
    // TIME_WAIT without any option; its SO_REUSEADDR would let a second
    // socket take a port that is in use, so it is not set.
    sockaddr_in stSys;
    std::memcpy(&stSys, pstAddr, sizeof stSys);
    return ::bind(toSystem(hSocket), reinterpret_cast<const sockaddr*>(&stSys), sizeof stSys) != 0
               ? -1 : 0;
}

int32_t QELM_listen(QELM_SOCKET hSocket, int32_t lBacklog) {
    if (faultHit(QELM_FAULT_LISTEN)) {
        return -1;
    }
    return ::listen(toSystem(hSocket), lBacklog) != 0 ? -1 : 0;
}

QELM_SOCKET QELM_accept(QELM_SOCKET hSocket, QELM_sockaddr_in* pstAddr, int32_t* plAddrLen) {
    if (faultHit(QELM_FAULT_ACCEPT)) {
        return QELM_INVALID_SOCKET;
    }
    sockaddr_in stSys;
    int lLen = sizeof stSys;
    SOCKET hNew = ::accept(toSystem(hSocket), reinterpret_cast<sockaddr*>(&stSys), &lLen);
    if (hNew == INVALID_SOCKET) {
        return QELM_INVALID_SOCKET;
    }
    // The accepted socket takes the listener's blocking mode on Windows; on
    // Linux it starts blocking. Callers set the mode they want, as there.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(hNew), HANDLE_FLAG_INHERIT, 0);
    if (pstAddr != nullptr && plAddrLen != nullptr && *plAddrLen >= (int32_t)sizeof *pstAddr) {
        std::memset(pstAddr, 0, sizeof *pstAddr);
        pstAddr->sin_family = QELM_AF_INET;
        pstAddr->sin_port = stSys.sin_port;
        pstAddr->sin_addr = stSys.sin_addr.s_addr;
        *plAddrLen = sizeof *pstAddr;
    }
    return fromSystem(hNew);
}

int32_t QELM_connect(QELM_SOCKET hSocket, const QELM_sockaddr_in* pstAddr, int32_t lAddrLen) {
    if (faultHit(QELM_FAULT_CONNECT)) {
        return -1;
    }
    if (pstAddr == nullptr || lAddrLen != sizeof(QELM_sockaddr_in)) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    sockaddr_in stSys;
    std::memcpy(&stSys, pstAddr, sizeof stSys);
    if (::connect(toSystem(hSocket), reinterpret_cast<const sockaddr*>(&stSys), sizeof stSys) == 0) {
        return 0;
    }
    // A non-blocking connect that has started reports would-block here;
    // callers know it as the in-progress error of other systems.
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
        WSASetLastError(WSAEINPROGRESS);
    }
    return -1;
}

int32_t QELM_poll(QELM_pollfd* pstFds, uint32_t ulCount, int32_t lTimeoutMs) {
    if (faultHit(QELM_FAULT_POLL)) {
        return -1;
    }
    if (pstFds == nullptr || ulCount != 1) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    WSAPOLLFD stSys;
    stSys.fd = toSystem(pstFds->fd);
    stSys.events = toSystemEvents(pstFds->events);
    stSys.revents = 0;
    int lResult = ::WSAPoll(&stSys, 1, lTimeoutMs);
    pstFds->revents = lResult > 0 ? fromSystemEvents(stSys.revents) : 0;
    return lResult < 0 ? -1 : lResult;
}

int32_t QELM_recv(QELM_SOCKET hSocket, void* pBuf, uint32_t ulLen, int32_t lFlags) {
    if (faultHit(QELM_FAULT_RECV)) {
        return -1;
    }
    (void)lFlags;
    int lResult = ::recv(toSystem(hSocket), static_cast<char*>(pBuf), clampLength(ulLen), 0);
    return lResult == SOCKET_ERROR ? -1 : lResult;
}

int32_t QELM_send(QELM_SOCKET hSocket, const void* pBuf, uint32_t ulLen, int32_t lFlags) {
    if (faultHit(QELM_FAULT_SEND)) {
        return -1;
    }
    (void)lFlags;
    uint32_t ulLimit = qelm::sendLimit();
    if (ulLimit != 0 && ulLen > ulLimit) {
        ulLen = ulLimit;
    }
    int lResult = ::send(toSystem(hSocket), static_cast<const char*>(pBuf), clampLength(ulLen), 0);
    return lResult == SOCKET_ERROR ? -1 : lResult;
}

int32_t QELM_closesocket(QELM_SOCKET hSocket) {
    return ::closesocket(toSystem(hSocket)) != 0 ? -1 : 0;
}

uint32_t QELM_inet_addr(const char* pszText) {
    in_addr stAddr;
    if (!socketsStarted()) {
        return QELM_INADDR_NONE;
    }
    if (pszText == nullptr || ::inet_pton(AF_INET, pszText, &stAddr) != 1) {
        WSASetLastError(WSAEINVAL);
        return QELM_INADDR_NONE;
    }
    return stAddr.s_addr;
}

uint16_t QELM_htons(uint16_t usValue) { return htons(usValue); }
uint16_t QELM_ntohs(uint16_t usValue) { return ntohs(usValue); }
uint32_t QELM_htonl(uint32_t ulValue) { return htonl(ulValue); }
uint32_t QELM_ntohl(uint32_t ulValue) { return ntohl(ulValue); }

int32_t QELM_getlasterr(void) { return WSAGetLastError(); }
void QELM_setlasterr(int32_t lError) { WSASetLastError(lError); }

}  // extern "C"
