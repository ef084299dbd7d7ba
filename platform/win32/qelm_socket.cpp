// The socket back end on Windows Sockets 2. The callers' numbers are this
// system's own, so options, levels and address records pass through; only
// the poll bits, the keepalive request and the would-block of a
// non-blocking connect differ. Windows Sockets is started on the first call
// that needs it.
#include "qelm_system.h"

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

namespace qelm {
namespace sys {

// Readable and writable are requested as the normal-data bits (WSAPoll
// refuses the others as requests); priority data also counts as readable.
const PollBits kPollBits = {POLLRDNORM, POLLWRNORM, POLLRDNORM | POLLRDBAND, POLLWRNORM,
                            POLLERR,    POLLHUP,    POLLNVAL};
const int32_t kErrNoProtocolOption = WSAENOPROTOOPT;
const int32_t kErrFamilyUnsupported = WSAEAFNOSUPPORT;

namespace {

// Handles of Windows Sockets fit in 32 bits (they are kernel handles), so
// the callers' 32-bit socket type carries them unchanged, also on 64-bit.
SOCKET toSystem(QELM_SOCKET hSocket) {
    return hSocket == QELM_INVALID_SOCKET ? INVALID_SOCKET : (SOCKET)(uint32_t)hSocket;
}

QELM_SOCKET fromSystem(SOCKET hSocket) {
    return hSocket == INVALID_SOCKET ? QELM_INVALID_SOCKET : (QELM_SOCKET)(uint32_t)hSocket;
}

sockaddr_in toSystemAddr(const QELM_sockaddr_in& stAddr) {
    sockaddr_in stSys;
    std::memcpy(&stSys, &stAddr, sizeof stSys);
    return stSys;
}

int32_t result(int lResult) { return lResult == SOCKET_ERROR ? -1 : lResult; }

}  // namespace

int32_t lastError() { return WSAGetLastError(); }
void setLastError(int32_t lError) { WSASetLastError(lError); }

// Windows Sockets 2.2, started once for the process and left running: a
// host may still use sockets of its own after unloading the plug-in.
bool started() {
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

QELM_SOCKET open(int32_t lProtocol) {
    // Not inherited by child processes of the host, as on Linux.
    return fromSystem(::WSASocketW(AF_INET, SOCK_STREAM, lProtocol, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

int32_t setRecvBuf(QELM_SOCKET hSocket, int32_t lBytes) {
    return ::setsockopt(toSystem(hSocket), SOL_SOCKET, SO_RCVBUF,
                        reinterpret_cast<const char*>(&lBytes), sizeof lBytes) != 0 ? -1 : 0;
}

int32_t getOption(QELM_SOCKET hSocket, Option eOption, int32_t* plValue) {
    static const struct {
        int lLevel, lOption;
    } kNames[] = {
        {SOL_SOCKET, SO_RCVBUF},       {SOL_SOCKET, SO_ERROR},        {SOL_SOCKET, SO_KEEPALIVE},
        {IPPROTO_TCP, TCP_KEEPALIVE},  {IPPROTO_TCP, TCP_KEEPINTVL},  {IPPROTO_TCP, TCP_KEEPCNT},
    };
    const auto& stName = kNames[(int)eOption];
    int32_t lValue = 0;
    int lLen = sizeof lValue;
    if (::getsockopt(toSystem(hSocket), stName.lLevel, stName.lOption,
                     reinterpret_cast<char*>(&lValue), &lLen) != 0) {
        return -1;
    }
    // A BOOL option may come back as one byte.
    if (lLen == 1) {
        lValue = (int32_t)(reinterpret_cast<const unsigned char*>(&lValue)[0]);
    }
    *plValue = lValue;
    return 0;
}

int32_t setKeepAlive(QELM_SOCKET hSocket, int32_t lIdleSec, int32_t lIntervalSec,
                     int32_t lProbes) {
    // Windows counts at most 255 probes and keeps the times in milliseconds.
    if (lProbes > 255 || lIdleSec > 0x7FFFFFFF / 1000 || lIntervalSec > 0x7FFFFFFF / 1000) {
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

int32_t setNonBlocking(QELM_SOCKET hSocket, bool bOn) {
    u_long ulMode = bOn ? 1 : 0;
    return ::ioctlsocket(toSystem(hSocket), FIONBIO, &ulMode) != 0 ? -1 : 0;
}

int32_t bind(QELM_SOCKET hSocket, const QELM_sockaddr_in& stAddr) {
    // Windows binds a port again while connections that used it linger in
    // TIME_WAIT without any option; its SO_REUSEADDR would let a second
    // socket take a port that is in use, so it is not set.
    sockaddr_in stSys = toSystemAddr(stAddr);
    return ::bind(toSystem(hSocket), reinterpret_cast<const sockaddr*>(&stSys), sizeof stSys) != 0
               ? -1 : 0;
}

int32_t listen(QELM_SOCKET hSocket, int32_t lBacklog) {
    return ::listen(toSystem(hSocket), lBacklog) != 0 ? -1 : 0;
}

QELM_SOCKET accept(QELM_SOCKET hSocket, QELM_sockaddr_in& stPeer) {
    sockaddr_in stSys;
    int lLen = sizeof stSys;
    SOCKET hNew = ::accept(toSystem(hSocket), reinterpret_cast<sockaddr*>(&stSys), &lLen);
    if (hNew == INVALID_SOCKET) {
        return QELM_INVALID_SOCKET;
    }
    // The accepted socket takes the listener's blocking mode on Windows; on
    // Linux it starts blocking. Callers set the mode they want, as there.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(hNew), HANDLE_FLAG_INHERIT, 0);
    stPeer.sin_port = stSys.sin_port;
    stPeer.sin_addr = stSys.sin_addr.s_addr;
    return fromSystem(hNew);
}

int32_t connect(QELM_SOCKET hSocket, const QELM_sockaddr_in& stAddr) {
    sockaddr_in stSys = toSystemAddr(stAddr);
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

int32_t poll(QELM_SOCKET hSocket, short sEvents, int32_t lTimeoutMs, short& sReturned) {
    WSAPOLLFD stSys;
    stSys.fd = toSystem(hSocket);
    stSys.events = sEvents;
    stSys.revents = 0;
    int lResult = ::WSAPoll(&stSys, 1, lTimeoutMs);
    sReturned = stSys.revents;
    return lResult;
}

int32_t recv(QELM_SOCKET hSocket, void* pBuf, int32_t lLen) {
    return result(::recv(toSystem(hSocket), static_cast<char*>(pBuf), lLen, 0));
}

int32_t send(QELM_SOCKET hSocket, const void* pBuf, int32_t lLen) {
    return result(::send(toSystem(hSocket), static_cast<const char*>(pBuf), lLen, 0));
}

int32_t close(QELM_SOCKET hSocket) { return ::closesocket(toSystem(hSocket)) != 0 ? -1 : 0; }

}  // namespace sys
}  // namespace qelm
