// System-service sockets on POSIX. Callers speak Windows Sockets numbers;
// this file maps them to the host's, and is the only place that reads errno
// for socket calls.
#include "qelm.h"
#include "qelm_fault_state.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Wraps the host's TCP/IPv4 socket calls behind functions that take the callers' own constants and
// records. Each call except the close first asks faultHit, and a hit ends it with the failure
// value before the system is reached. Arguments are then checked, with errno set for a refused
// one, and constants, addresses and poll bits are translated by the helpers in the unnamed
// namespace. Errors of the system stay in errno untranslated, which works because the assertions
// here pin the shared error numbers to the host's. No state is kept between calls beyond what the
// socket itself holds.
static_assert(QELM_ERR_INTERRUPTED == EINTR, "interrupted-call number");
static_assert(QELM_ERR_WOULD_BLOCK == EAGAIN && EAGAIN == EWOULDBLOCK, "would-block number");
static_assert(QELM_ERR_INVALID == EINVAL, "invalid-argument number");
static_assert(QELM_ERR_ALREADY == EALREADY, "already-in-progress number");
static_assert(QELM_ERR_IN_PROGRESS == EINPROGRESS, "in-progress number");
static_assert(QELM_ERR_ALREADY_CONNECTED == EISCONN, "already-connected number");
// QELM_bind and QELM_connect accept an address only when its stated length equals this size.
static_assert(sizeof(QELM_sockaddr_in) == 16, "the address record is 16 bytes");
static_assert(sizeof(QELM_pollfd) == 8, "the poll record is 8 bytes");

namespace {

using qelm::faultHit;

// Port and address are copied without a byte swap, so the caller's record must already hold them
// in network byte order. A family other than QELM_AF_INET becomes AF_UNSPEC and is left for the
// system call to judge.
sockaddr_in toSystemAddr(const QELM_sockaddr_in& stAddr) {
    sockaddr_in stSys;
    std::memset(&stSys, 0, sizeof stSys);
    stSys.sin_family = stAddr.sin_family == QELM_AF_INET ? AF_INET : AF_UNSPEC;
    stSys.sin_port = stAddr.sin_port;
    stSys.sin_addr.s_addr = stAddr.sin_addr;
    return stSys;
}

void fromSystemAddr(const sockaddr_in& stSys, QELM_sockaddr_in* pstAddr) {
    std::memset(pstAddr, 0, sizeof *pstAddr);
    pstAddr->sin_family = QELM_AF_INET;
    pstAddr->sin_port = stSys.sin_port;
    pstAddr->sin_addr = stSys.sin_addr.s_addr;
}

// Receive-buffer size is the one option QELM_setsockopt lets through; the keepalive options can be
// read singly but are written together by QELM_setkeepalive.
bool isRecvBufOption(int32_t lLevel, int32_t lOption) {
    return lLevel == QELM_SOL_SOCKET && lOption == QELM_SO_RCVBUF;
}

// The options that can be read, from the callers' Windows Sockets numbers to
// the system's; false for any other.
bool toSystemOption(int32_t lLevel, int32_t lOption, int* plSysLevel, int* plSysOption) {
    struct OptionMap {
        int32_t lLevel, lOption;
        int lSysLevel, lSysOption;
    };
    // Level and option must match as a pair, since option numbers are unique only within their
    // level. An option becomes readable through QELM_getsockopt by gaining a row here.
    static const OptionMap kOptions[] = {
        {QELM_SOL_SOCKET, QELM_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF},
        {QELM_SOL_SOCKET, QELM_SO_ERROR, SOL_SOCKET, SO_ERROR},
        {QELM_SOL_SOCKET, QELM_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
        {QELM_IPPROTO_TCP, QELM_TCP_KEEPIDLE, IPPROTO_TCP, TCP_KEEPIDLE},
        {QELM_IPPROTO_TCP, QELM_TCP_KEEPINTVL, IPPROTO_TCP, TCP_KEEPINTVL},
        {QELM_IPPROTO_TCP, QELM_TCP_KEEPCNT, IPPROTO_TCP, TCP_KEEPCNT},
    };
    for (const OptionMap& stMap : kOptions) {
        if (stMap.lLevel == lLevel && stMap.lOption == lOption) {
            *plSysLevel = stMap.lSysLevel;
            *plSysOption = stMap.lSysOption;
            return true;
        }
    }
    // The outputs are untouched here, so a caller must not use them after false.
    return false;
}

// Only readable and writable can be requested. The system reports error, hang-up and invalid
// descriptor unasked, so fromSystemEvents maps more bits than this does.
short toSystemEvents(int16_t sEvents) {
    short sSys = 0;
    if (sEvents & QELM_POLLIN) sSys |= POLLIN;
    if (sEvents & QELM_POLLOUT) sSys |= POLLOUT;
    return sSys;
}

int16_t fromSystemEvents(short sSys) {
    int16_t sEvents = 0;
    if (sSys & POLLIN) sEvents |= QELM_POLLIN;
    if (sSys & POLLOUT) sEvents |= QELM_POLLOUT;
    if (sSys & POLLERR) sEvents |= QELM_POLLERR;
    if (sSys & POLLHUP) sEvents |= QELM_POLLHUP;
    if (sSys & POLLNVAL) sEvents |= QELM_POLLNVAL;
    return sEvents;
}

}  // namespace

extern "C" {

QELM_SOCKET QELM_socket(int32_t lFamily, int32_t lType, int32_t lProtocol) {
    if (faultHit(QELM_FAULT_SOCKET)) {
        return QELM_INVALID_SOCKET;
    }
    if (lFamily != QELM_AF_INET || lType != QELM_SOCK_STREAM) {
        errno = EAFNOSUPPORT;
        return QELM_INVALID_SOCKET;
    }
    // Close-on-exec is set in the creating call itself; a separate fcntl would leave a gap in
    // which another thread's fork and exec could inherit the socket.
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, lProtocol);
}

int32_t QELM_setsockopt(QELM_SOCKET hSocket, int32_t lLevel, int32_t lOption,
                        const void* pValue, int32_t lValueLen) {
    if (faultHit(QELM_FAULT_SETSOCKOPT)) {
        return -1;
    }
    // A null value or a length other than 4 gets the same error as an unknown option.
    if (!isRecvBufOption(lLevel, lOption) || pValue == nullptr || lValueLen != 4) {
        errno = ENOPROTOOPT;
        return -1;
    }
    return ::setsockopt(hSocket, SOL_SOCKET, SO_RCVBUF, pValue, sizeof(int32_t));
}

int32_t QELM_getsockopt(QELM_SOCKET hSocket, int32_t lLevel, int32_t lOption,
                        void* pValue, int32_t* plValueLen) {
    if (faultHit(QELM_FAULT_GETSOCKOPT)) {
        return -1;
    }
    // A larger buffer is accepted; 4 bytes are written and the length is set to 4. On failure
    // neither output changes.
    if (pValue == nullptr || plValueLen == nullptr || *plValueLen < 4) {
        errno = EINVAL;
        return -1;
    }
    int lSysLevel;
    int lSysOption;
    if (!toSystemOption(lLevel, lOption, &lSysLevel, &lSysOption)) {
        errno = ENOPROTOOPT;
        return -1;
    }
    int lValue = 0;
    socklen_t ulLen = sizeof lValue;
    if (::getsockopt(hSocket, lSysLevel, lSysOption, &lValue, &ulLen) != 0) {
        return -1;
    }
    // Linux reports twice the receive buffer that was set (its own
    // bookkeeping); report the size as the caller set it.
    if (lSysLevel == SOL_SOCKET && lSysOption == SO_RCVBUF) {
        // For example, a buffer set to 65536 is held as 131072 and reads back here as 65536.
        lValue /= 2;
    }
    int32_t lOut = lValue;
    // Copied as bytes, so the caller's buffer needs no particular alignment.
    std::memcpy(pValue, &lOut, sizeof lOut);
    *plValueLen = sizeof lOut;
    return 0;
}

// With 60, 10 and 3, a silent peer is probed after 60 idle seconds and given up after three
// unanswered probes 10 seconds apart, about 90 seconds in all.
int32_t QELM_setkeepalive(QELM_SOCKET hSocket, int32_t lIdleSec, int32_t lIntervalSec,
                          int32_t lProbes) {
    if (faultHit(QELM_FAULT_KEEPALIVE)) {
        return -1;
    }
    if (lIdleSec <= 0 || lIntervalSec <= 0 || lProbes <= 0) {
        errno = EINVAL;
        return -1;
    }
    // The timing first, then the switch: a refused value leaves keepalive
    // off rather than on with the system's defaults (two hours of silence).
    const int alValues[][2] = {{TCP_KEEPIDLE, lIdleSec}, {TCP_KEEPINTVL, lIntervalSec},
                               {TCP_KEEPCNT, lProbes}};
    for (const auto& alOption : alValues) {
        // Values accepted before a refused one stay set on the socket.
        if (::setsockopt(hSocket, IPPROTO_TCP, alOption[0], &alOption[1], sizeof(int)) != 0) {
            return -1;
        }
    }
    int lOn = 1;
    return ::setsockopt(hSocket, SOL_SOCKET, SO_KEEPALIVE, &lOn, sizeof lOn) != 0 ? -1 : 0;
}

int32_t QELM_ioctl(QELM_SOCKET hSocket, uint32_t ulRequest, uint32_t* pulArg) {
    if (faultHit(QELM_FAULT_IOCTL)) {
        return -1;
    }
    if (ulRequest != QELM_FIONBIO || pulArg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // The current flags are read first because F_SETFL replaces the whole set; writing O_NONBLOCK
    // alone would clear other flags such as O_APPEND.
    int lFlags = ::fcntl(hSocket, F_GETFL);
    if (lFlags < 0) {
        return -1;
    }
    lFlags = *pulArg != 0 ? (lFlags | O_NONBLOCK) : (lFlags & ~O_NONBLOCK);
    return ::fcntl(hSocket, F_SETFL, lFlags) < 0 ? -1 : 0;
}

int32_t QELM_bind(QELM_SOCKET hSocket, const QELM_sockaddr_in* pstAddr, int32_t lAddrLen) {
    if (faultHit(QELM_FAULT_BIND)) {
        return -1;
    }
    if (pstAddr == nullptr || lAddrLen != sizeof(QELM_sockaddr_in)) {
        errno = EINVAL;
        return -1;
    }
    // Windows Sockets lets a port be bound again while connections that used
    // it linger in TIME_WAIT; Linux does so only with SO_REUSEADDR. A port
    // that another socket listens on or holds without it stays refused.
    int lOn = 1;
    ::setsockopt(hSocket, SOL_SOCKET, SO_REUSEADDR, &lOn, sizeof lOn);
    sockaddr_in stSys = toSystemAddr(*pstAddr);
    return ::bind(hSocket, reinterpret_cast<const sockaddr*>(&stSys), sizeof stSys);
}

int32_t QELM_listen(QELM_SOCKET hSocket, int32_t lBacklog) {
    if (faultHit(QELM_FAULT_LISTEN)) {
        return -1;
    }
    return ::listen(hSocket, lBacklog);
}

QELM_SOCKET QELM_accept(QELM_SOCKET hSocket, QELM_sockaddr_in* pstAddr, int32_t* plAddrLen) {
    if (faultHit(QELM_FAULT_ACCEPT)) {
        return QELM_INVALID_SOCKET;
    }
    // The peer address goes into a local record first, so the caller may pass null for either
    // address argument.
    sockaddr_in stSys;
    socklen_t ulLen = sizeof stSys;
    // On Linux the new socket does not take over the listener's non-blocking mode; a caller that
    // wants it must set it through QELM_ioctl.
    int hNew = ::accept4(hSocket, reinterpret_cast<sockaddr*>(&stSys), &ulLen, SOCK_CLOEXEC);
    if (hNew < 0) {
        return QELM_INVALID_SOCKET;
    }
    // Too small a length is no error: the connection is still returned, with the address and
    // length left as they were.
    if (pstAddr != nullptr && plAddrLen != nullptr && *plAddrLen >= (int32_t)sizeof *pstAddr) {
        fromSystemAddr(stSys, pstAddr);
        *plAddrLen = sizeof *pstAddr;
    }
    return hNew;
}

int32_t QELM_connect(QELM_SOCKET hSocket, const QELM_sockaddr_in* pstAddr, int32_t lAddrLen) {
    if (faultHit(QELM_FAULT_CONNECT)) {
        return -1;
    }
    if (pstAddr == nullptr || lAddrLen != sizeof(QELM_sockaddr_in)) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in stSys = toSystemAddr(*pstAddr);
    // On a non-blocking socket, -1 with EINPROGRESS means the connect has started. Its outcome is
    // known once QELM_poll reports writable and QELM_SO_ERROR is read.
    return ::connect(hSocket, reinterpret_cast<const sockaddr*>(&stSys), sizeof stSys);
}

int32_t QELM_poll(QELM_pollfd* pstFds, uint32_t ulCount, int32_t lTimeoutMs) {
    if (faultHit(QELM_FAULT_POLL)) {
        return -1;
    }
    // Exactly one record is supported; any other count is refused, zero included.
    if (pstFds == nullptr || ulCount != 1) {
        errno = EINVAL;
        return -1;
    }
    pollfd stSys;
    stSys.fd = pstFds->fd;
    stSys.events = toSystemEvents(pstFds->events);
    stSys.revents = 0;
    int lResult = ::poll(&stSys, 1, lTimeoutMs);
    // Clears old events after a timeout or a failed poll, so the caller never reads those of an
    // earlier call.
    pstFds->revents = lResult > 0 ? fromSystemEvents(stSys.revents) : 0;
    return lResult;
}

int32_t QELM_recv(QELM_SOCKET hSocket, void* pBuf, uint32_t ulLen, int32_t lFlags) {
    if (faultHit(QELM_FAULT_RECV)) {
        return -1;
    }
    (void)lFlags;
    // The count returns as a signed 32-bit number; a transfer of 0x80000000 bytes would come back
    // negative and look like a failure.
    if (ulLen > 0x7FFFFFFFU) {
        ulLen = 0x7FFFFFFFU;
    }
    // For a non-zero length, 0 means the peer has closed its sending side, while -1 is an error.
    return (int32_t)::recv(hSocket, pBuf, ulLen, 0);
}

int32_t QELM_send(QELM_SOCKET hSocket, const void* pBuf, uint32_t ulLen, int32_t lFlags) {
    if (faultHit(QELM_FAULT_SEND)) {
        return -1;
    }
    (void)lFlags;
    uint32_t ulLimit = qelm::sendLimit();
    // A limit of 0 means none. With a limit of 100, a send of 1000 bytes passes on at most 100, so
    // callers must go by the returned count and send the rest themselves.
    if (ulLimit != 0 && ulLen > ulLimit) {
        ulLen = ulLimit;
    }
    if (ulLen > 0x7FFFFFFFU) {
        ulLen = 0x7FFFFFFFU;
    }
    // A peer that vanished must not raise SIGPIPE in the host's process.
    return (int32_t)::send(hSocket, pBuf, ulLen, MSG_NOSIGNAL);
}

// Has no fault point, so an injected fault cannot keep a socket open. On Linux the descriptor is
// released even when close reports EINTR; a repeated call could close a descriptor since reused.
int32_t QELM_closesocket(QELM_SOCKET hSocket) { return ::close(hSocket); }

}  // extern "C"
