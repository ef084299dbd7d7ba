// The socket back end on POSIX. Callers speak Windows Sockets numbers;
// this file maps the few that differ to the host's, and is the only place
// that reads errno for socket calls.
#include "qelm_system.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static_assert(QELM_ERR_INTERRUPTED == EINTR, "interrupted-call number");
static_assert(QELM_ERR_WOULD_BLOCK == EAGAIN && EAGAIN == EWOULDBLOCK, "would-block number");
static_assert(QELM_ERR_INVALID == EINVAL, "invalid-argument number");
static_assert(QELM_ERR_ALREADY == EALREADY, "already-in-progress number");
static_assert(QELM_ERR_IN_PROGRESS == EINPROGRESS, "in-progress number");
static_assert(QELM_ERR_ALREADY_CONNECTED == EISCONN, "already-connected number");
static_assert(QELM_ERR_NO_MEMORY == ENOMEM, "out-of-memory number");

namespace qelm {
namespace sys {

const PollBits kPollBits = {POLLIN, POLLOUT, POLLIN, POLLOUT, POLLERR, POLLHUP, POLLNVAL};
const int32_t kErrNoProtocolOption = ENOPROTOOPT;
const int32_t kErrFamilyUnsupported = EAFNOSUPPORT;

namespace {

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

}  // namespace

int32_t lastError() { return errno; }
void setLastError(int32_t lError) { errno = lError; }
bool started() { return true; }

QELM_SOCKET open(int32_t lProtocol) {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, lProtocol);
}

int32_t setRecvBuf(QELM_SOCKET hSocket, int32_t lBytes) {
    int lValue = lBytes;
    return ::setsockopt(hSocket, SOL_SOCKET, SO_RCVBUF, &lValue, sizeof lValue);
}

int32_t getOption(QELM_SOCKET hSocket, Option eOption, int32_t* plValue) {
    static const struct {
        int lLevel, lOption;
    } kNames[] = {
        {SOL_SOCKET, SO_RCVBUF},      {SOL_SOCKET, SO_ERROR},        {SOL_SOCKET, SO_KEEPALIVE},
        {IPPROTO_TCP, TCP_KEEPIDLE},  {IPPROTO_TCP, TCP_KEEPINTVL},  {IPPROTO_TCP, TCP_KEEPCNT},
    };
    const auto& stName = kNames[(int)eOption];
    int lValue = 0;
    socklen_t ulLen = sizeof lValue;
    if (::getsockopt(hSocket, stName.lLevel, stName.lOption, &lValue, &ulLen) != 0) {
        return -1;
    }
    // Linux reports twice the receive buffer that was set (its own
    // bookkeeping); report the size as the caller set it.
    *plValue = eOption == Option::RecvBuf ? lValue / 2 : lValue;
    return 0;
}

int32_t setKeepAlive(QELM_SOCKET hSocket, int32_t lIdleSec, int32_t lIntervalSec,
                     int32_t lProbes) {
    // The timing first, then the switch: a refused value leaves keepalive
    // off rather than on with the system's defaults (two hours of silence).
    const int alValues[][2] = {{TCP_KEEPIDLE, lIdleSec}, {TCP_KEEPINTVL, lIntervalSec},
                               {TCP_KEEPCNT, lProbes}};
    for (const auto& alOption : alValues) {
        if (::setsockopt(hSocket, IPPROTO_TCP, alOption[0], &alOption[1], sizeof(int)) != 0) {
            return -1;
        }
    }
    int lOn = 1;
    return ::setsockopt(hSocket, SOL_SOCKET, SO_KEEPALIVE, &lOn, sizeof lOn) != 0 ? -1 : 0;
}

int32_t setNonBlocking(QELM_SOCKET hSocket, bool bOn) {
    int lFlags = ::fcntl(hSocket, F_GETFL);
    if (lFlags < 0) {
        return -1;
    }
    lFlags = bOn ? (lFlags | O_NONBLOCK) : (lFlags & ~O_NONBLOCK);
    return ::fcntl(hSocket, F_SETFL, lFlags) < 0 ? -1 : 0;
}

int32_t bind(QELM_SOCKET hSocket, const QELM_sockaddr_in& stAddr) {
    // Windows Sockets lets a port be bound again while connections that used
    // it linger in TIME_WAIT; Linux does so only with SO_REUSEADDR. A port
    // that another socket listens on or holds without it stays refused.
    int lOn = 1;
    ::setsockopt(hSocket, SOL_SOCKET, SO_REUSEADDR, &lOn, sizeof lOn);
    sockaddr_in stSys = toSystemAddr(stAddr);
    return ::bind(hSocket, reinterpret_cast<const sockaddr*>(&stSys), sizeof stSys);
}

int32_t listen(QELM_SOCKET hSocket, int32_t lBacklog) { return ::listen(hSocket, lBacklog); }

QELM_SOCKET accept(QELM_SOCKET hSocket, QELM_sockaddr_in& stPeer) {
    sockaddr_in stSys;
    socklen_t ulLen = sizeof stSys;
    int hNew = ::accept4(hSocket, reinterpret_cast<sockaddr*>(&stSys), &ulLen, SOCK_CLOEXEC);
    if (hNew < 0) {
        return QELM_INVALID_SOCKET;
    }
    stPeer.sin_port = stSys.sin_port;
    stPeer.sin_addr = stSys.sin_addr.s_addr;
    return hNew;
}

int32_t connect(QELM_SOCKET hSocket, const QELM_sockaddr_in& stAddr) {
    sockaddr_in stSys = toSystemAddr(stAddr);
    return ::connect(hSocket, reinterpret_cast<const sockaddr*>(&stSys), sizeof stSys);
}

int32_t poll(QELM_SOCKET hSocket, short sEvents, int32_t lTimeoutMs, short& sReturned) {
    pollfd stSys;
    stSys.fd = hSocket;
    stSys.events = sEvents;
    stSys.revents = 0;
    int lResult = ::poll(&stSys, 1, lTimeoutMs);
    sReturned = stSys.revents;
    return lResult;
}

int32_t recv(QELM_SOCKET hSocket, void* pBuf, int32_t lLen) {
    return (int32_t)::recv(hSocket, pBuf, (size_t)lLen, 0);
}

int32_t send(QELM_SOCKET hSocket, const void* pBuf, int32_t lLen) {
    // A peer that vanished must not raise SIGPIPE in the host's process.
    return (int32_t)::send(hSocket, pBuf, (size_t)lLen, MSG_NOSIGNAL);
}

int32_t close(QELM_SOCKET hSocket) { return ::close(hSocket); }

}  // namespace sys
}  // namespace qelm
