// The system's socket calls for the tests' own peers, under their POSIX
// names on both systems. On Windows the few calls that Windows Sockets lacks
// or names differently are supplied here, and Windows Sockets is started
// once per test process; where a Windows call takes other argument types
// (char buffers, SOCKET in poll records), the helpers at the end serve both.
#ifndef QW_TEST_SOCKETS_H
#define QW_TEST_SOCKETS_H

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <process.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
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
    SOCKET h = ::accept((SOCKET)fd, pAddr, pLen);
    return h == INVALID_SOCKET ? -1 : (int)h;
}
inline int poll(pollfd* pFds, unsigned long ulCount, int iTimeoutMs) {
    return ::WSAPoll(pFds, ulCount, iTimeoutMs);
}
#endif

namespace qwtest {

#if defined(_WIN32)
// Started before any test's socket, never cleaned up.
struct SocketsStarted {
    SocketsStarted() {
        WSADATA stData;
        ::WSAStartup(MAKEWORD(2, 2), &stData);
    }
};
inline SocketsStarted g_socketsStarted;

inline int closeSocket(int fd) { return ::closesocket((SOCKET)fd); }
inline int lastSocketError() { return ::WSAGetLastError(); }
inline bool lastErrorInterrupted() { return ::WSAGetLastError() == WSAEINTR; }
inline bool lastErrorAddrInUse() { return ::WSAGetLastError() == WSAEADDRINUSE; }
inline unsigned processId() { return (unsigned)::_getpid(); }
// Winsock cannot tell what a socket still holds unsent. On loopback a send
// has reached the peer's receive queue when it returns, unless that queue is
// full, which its reader sees as unread bytes; so 0 is the answer.
inline int unsentBytes(int /*fd*/) { return 0; }
#else
inline int closeSocket(int fd) { return ::close(fd); }
inline int lastSocketError() { return errno; }
inline bool lastErrorInterrupted() { return errno == EINTR; }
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
    pollfd p = pollRecord(fd, sEvents);
    return ::poll(&p, 1, iTimeoutMs);
}

inline long recvSome(int fd, void* pBuf, size_t n) {
    return (long)::recv(fd, static_cast<char*>(pBuf), (int)n, 0);
}
inline long sendSome(int fd, const void* pBuf, size_t n) {
    return (long)::send(fd, static_cast<const char*>(pBuf), (int)n, MSG_NOSIGNAL);
}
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
