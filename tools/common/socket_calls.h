// The socket calls whose form differs between POSIX sockets and Windows
// Sockets, written once for the tools (net_util.cpp) and for the tests' own
// peers (tests/support/sockets.h): starting Windows Sockets, the last error
// and what it means, closing, accepting without inheritance, and sends,
// receives and polls of one socket. It brings the system's socket headers,
// so only code that talks to the system's sockets itself includes it.
#ifndef QW_SOCKET_CALLS_H
#define QW_SOCKET_CALLS_H

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace qwsock {

#if defined(_WIN32)
using Handle = uintptr_t;  // a SOCKET
using AddressLength = int;
#else
using Handle = int;
using AddressLength = socklen_t;
#endif

// The most one send or receive hands to the system: Windows Sockets counts
// in an int.
constexpr size_t kMaxTransfer = 0x40000000;

inline int transferLength(size_t ulLen) { return (int)(ulLen > kMaxTransfer ? kMaxTransfer : ulLen); }

#if defined(_WIN32)
// Windows Sockets 2.2, started once for the process and never cleaned up;
// true when it runs.
inline bool start() {
    static const bool s_bStarted = [] {
        WSADATA stData;
        return ::WSAStartup(MAKEWORD(2, 2), &stData) == 0;
    }();
    return s_bStarted;
}
inline int lastError() { return ::WSAGetLastError(); }
inline bool isInterrupt(int iCode) { return iCode == WSAEINTR; }
inline bool isWouldBlock(int iCode) { return iCode == WSAEWOULDBLOCK; }
inline int close(Handle hSocket) { return ::closesocket(hSocket); }

// Accepts one connection that started programs do not inherit.
inline Handle accept(Handle hListen, sockaddr* pstPeer, AddressLength* piLen) {
    SOCKET hSocket = ::accept(hListen, pstPeer, piLen);
    if (hSocket != INVALID_SOCKET) ::SetHandleInformation((HANDLE)hSocket, HANDLE_FLAG_INHERIT, 0);
    return hSocket;
}
inline int pollOne(Handle hSocket, short sEvents, int iTimeoutMs) {
    WSAPOLLFD stPoll{hSocket, sEvents, 0};
    return ::WSAPoll(&stPoll, 1, iTimeoutMs);
}
// Sends without raising SIGPIPE where a system has it.
inline long send(Handle hSocket, const void* pData, size_t ulLen) {
    return ::send(hSocket, static_cast<const char*>(pData), transferLength(ulLen), 0);
}
inline long recv(Handle hSocket, void* pData, size_t ulLen) {
    return ::recv(hSocket, static_cast<char*>(pData), transferLength(ulLen), 0);
}
#else
inline bool start() { return true; }
inline int lastError() { return errno; }
inline bool isInterrupt(int iCode) { return iCode == EINTR; }
inline bool isWouldBlock(int iCode) { return iCode == EAGAIN || iCode == EWOULDBLOCK; }
inline int close(Handle hSocket) { return ::close(hSocket); }

inline Handle accept(Handle hListen, sockaddr* pstPeer, AddressLength* piLen) {
    return ::accept4(hListen, pstPeer, piLen, SOCK_CLOEXEC);
}
inline int pollOne(Handle hSocket, short sEvents, int iTimeoutMs) {
    pollfd stPoll{hSocket, sEvents, 0};
    return ::poll(&stPoll, 1, iTimeoutMs);
}
inline long send(Handle hSocket, const void* pData, size_t ulLen) {
    return (long)::send(hSocket, pData, (size_t)transferLength(ulLen), MSG_NOSIGNAL);
}
inline long recv(Handle hSocket, void* pData, size_t ulLen) {
    return (long)::recv(hSocket, pData, (size_t)transferLength(ulLen), 0);
}
#endif

}  // namespace qwsock

#endif
