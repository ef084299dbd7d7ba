// The system's socket calls for the tests' own peers, under their POSIX
// names on both systems. On Windows the few calls that Windows Sockets lacks
// or names differently are supplied here, and Windows Sockets is started
// once per test process; where a Windows call takes other argument types
// (char buffers, SOCKET in poll records), the helpers at the end serve both.
// The system-specific forms themselves are the tools' (socket_calls.h).
#ifndef QW_TEST_SOCKETS_H
#define QW_TEST_SOCKETS_H

#include "../../tools/common/socket_calls.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <fcntl.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <cstddef>

#if defined(_WIN32)
// Sockets are not inherited by child processes unless asked for; there is
// no SIGPIPE.
#define SOCK_CLOEXEC 0
#define MSG_NOSIGNAL 0
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH

inline int accept4(int fd, sockaddr* pAddr, socklen_t* pLen, int /*flags*/) {
    qwsock::Handle h = qwsock::accept((qwsock::Handle)fd, pAddr, pLen);
    return h == INVALID_SOCKET ? -1 : (int)h;
}
inline int poll(pollfd* pFds, unsigned long ulCount, int iTimeoutMs) {
    return ::WSAPoll(pFds, ulCount, iTimeoutMs);
}
#endif

namespace qwtest {

// Started before any test's socket (Windows Sockets), never cleaned up.
inline const bool g_bSocketsStarted = qwsock::start();

inline int closeSocket(int fd) { return qwsock::close((qwsock::Handle)fd); }
inline int lastSocketError() { return qwsock::lastError(); }
inline bool lastErrorInterrupted() { return qwsock::isInterrupt(qwsock::lastError()); }

#if defined(_WIN32)
inline bool lastErrorAddrInUse() { return ::WSAGetLastError() == WSAEADDRINUSE; }
inline unsigned processId() { return (unsigned)::_getpid(); }
// Winsock cannot tell what a socket still holds unsent. On loopback a send
// has reached the peer's receive queue when it returns, unless that queue is
// full, which its reader sees as unread bytes; so 0 is the answer.
inline int unsentBytes(int /*fd*/) { return 0; }
#else
inline bool lastErrorAddrInUse() { return errno == EADDRINUSE; }
inline unsigned processId() { return (unsigned)::getpid(); }
// Bytes the socket still holds unsent or unacknowledged; -1 on failure.
inline int unsentBytes(int fd) {
    int iCount = 0;
    return ::ioctl(fd, SIOCOUTQ, &iCount) == 0 ? iCount : -1;
}
#endif

// A poll record of one descriptor.
inline pollfd pollRecord(int fd, short sEvents) {
    pollfd p;
    p.fd = fd;
    p.events = sEvents;
    p.revents = 0;
    return p;
}

// Polls one descriptor; what poll returns.
inline int pollOne(int fd, short sEvents, int iTimeoutMs) {
    return qwsock::pollOne((qwsock::Handle)fd, sEvents, iTimeoutMs);
}

inline long recvSome(int fd, void* pBuf, size_t n) { return qwsock::recv((qwsock::Handle)fd, pBuf, n); }
inline long sendSome(int fd, const void* pBuf, size_t n) { return qwsock::send((qwsock::Handle)fd, pBuf, n); }
// A receive that does not wait: -1 when nothing has arrived.
inline long recvNow(int fd, void* pBuf, size_t n) {
    if (pollOne(fd, POLLIN, 0) <= 0) return -1;
    return recvSome(fd, pBuf, n);
}
inline int setIntOption(int fd, int iLevel, int iOption, int iValue) {
    return ::setsockopt(fd, iLevel, iOption, reinterpret_cast<const char*>(&iValue), sizeof iValue);
}

}  // namespace qwtest

#endif
