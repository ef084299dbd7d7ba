/*
 * Carries the tools' TCP calls, name lookup and UDP sending to the system, with one branch for
 * Winsock and one for POSIX where the two differ and thin forwards to qwsock where they do not. A
 * failing socket call leaves its code with the system, so lastSocketErrorCode() or
 * lastSocketError() has to run before another call replaces it. Opening a TCP or UDP socket and
 * resolving a name start Winsock themselves; the other functions rely on a socket that already
 * exists. UdpSender keeps its destination from open() and passes it with each send().
 */
#include "net_util.h"

#include "socket_calls.h"

#ifndef _WIN32
#include <netdb.h>
#endif

#include <cerrno>
#include <cstring>

namespace qwtools {

namespace {

// Winsock must be started once before any socket call or name lookup.
void startSockets() { (void)qwsock::start(); }

sockaddr_in ipv4Address(const std::string& strIp, uint16_t usPort) {
    sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(usPort);
    // strIp must already be dotted, as resolveIpv4 returns it: other text is not reported here and
    // leaves the address at 0.0.0.0.
    inet_pton(AF_INET, strIp.c_str(), &stAddr.sin_addr);
    return stAddr;
}

}  // namespace

#ifdef _WIN32
SocketHandle openTcpSocket() {
    startSockets();
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

void allowAddressReuse(SocketHandle hSocket) {
    BOOL bOne = TRUE;
    ::setsockopt(hSocket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&bOne), sizeof bOne);
}
void shutdownSending(SocketHandle hSocket) { ::shutdown(hSocket, SD_SEND); }

int waitReadable(SocketHandle hSocket, int iTimeoutMs) {
    // WSAPoll refuses a call without a valid socket, so the plain wait is a Sleep.
    if (hSocket == kNoSocket) {
        ::Sleep((DWORD)iTimeoutMs);
        return 0;
    }
    return qwsock::pollOne(hSocket, POLLRDNORM, iTimeoutMs);
}

// Winsock's recv has no per-call flag against waiting: ask first.
long receiveNow(SocketHandle hSocket, uint8_t* pcData, size_t ulLen) {
    int iReady = waitReadable(hSocket, 0);
    if (iReady > 0) return receive(hSocket, pcData, ulLen);
    // Sets the code a non-blocking recv would leave, so callers can test socketErrorIsWouldBlock
    // on both systems. When the poll itself failed, its own code stays.
    if (iReady == 0) ::WSASetLastError(WSAEWOULDBLOCK);
    return -1;
}

std::string socketErrorText(int iCode) {
    char szText[256] = {0};
    DWORD ulLen = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   (DWORD)iCode, 0, szText, sizeof szText, nullptr);
    // System messages end in a full stop and a line break, which would split the caller's
    // sentence: "No access.\r\n" with code 5 becomes "No access (system error 5)". Without a
    // message only the code is given.
    while (ulLen > 0 && (szText[ulLen - 1] == '\r' || szText[ulLen - 1] == '\n' || szText[ulLen - 1] == ' ' ||
                         szText[ulLen - 1] == '.')) {
        --ulLen;
    }
    std::string strCode = "system error " + std::to_string(iCode);
    return ulLen > 0 ? std::string(szText, ulLen) + " (" + strCode + ")" : strCode;
}

bool socketErrorIsAborted(int iCode) { return iCode == WSAECONNABORTED; }
#else
SocketHandle openTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void allowAddressReuse(SocketHandle hSocket) {
    int iOne = 1;
    ::setsockopt(hSocket, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof iOne);
}
void shutdownSending(SocketHandle hSocket) { ::shutdown(hSocket, SHUT_WR); }

int waitReadable(SocketHandle hSocket, int iTimeoutMs) {
    // With no descriptors poll just waits, returning 0 at the timeout or -1 when a signal
    // interrupts it.
    if (hSocket == kNoSocket) return ::poll(nullptr, 0, iTimeoutMs);
    return qwsock::pollOne(hSocket, POLLIN, iTimeoutMs);
}

long receiveNow(SocketHandle hSocket, uint8_t* pcData, size_t ulLen) {
    // The flag holds for this call alone, so the socket stays blocking for receive().
    return ::recv(hSocket, pcData, ulLen, MSG_DONTWAIT);
}

std::string socketErrorText(int iCode) { return std::strerror(iCode); }
bool socketErrorIsAborted(int iCode) { return iCode == ECONNABORTED; }
#endif

SocketHandle acceptTcp(SocketHandle hListen, sockaddr_in& stPeer) {
    // The length goes in as the room in stPeer; accept overwrites it with the size used.
    qwsock::AddressLength ulLen = sizeof stPeer;
    return qwsock::accept(hListen, reinterpret_cast<sockaddr*>(&stPeer), &ulLen);
}

void closeSocket(SocketHandle hSocket) { qwsock::close(hSocket); }

long sendSome(SocketHandle hSocket, const uint8_t* pcData, size_t ulLen) {
    // One call passes on at most kMaxTransfer bytes, so for a larger ulLen the count comes back
    // short and the caller has to send the rest.
    return qwsock::send(hSocket, pcData, ulLen);
}

long receive(SocketHandle hSocket, uint8_t* pcData, size_t ulLen) { return qwsock::recv(hSocket, pcData, ulLen); }

int lastSocketErrorCode() { return qwsock::lastError(); }
bool socketErrorIsInterrupt(int iCode) { return qwsock::isInterrupt(iCode); }
bool socketErrorIsWouldBlock(int iCode) { return qwsock::isWouldBlock(iCode); }

std::string resolveIpv4(const std::string& strHost, std::string& strIp) {
    startSockets();
    in_addr stAddr;
    // A dotted address needs no lookup. On failure further down, strIp keeps its former value.
    if (inet_pton(AF_INET, strHost.c_str(), &stAddr) == 1) {
        strIp = strHost;
        return std::string();
    }
    if (strHost.empty()) return "an empty host name";
    addrinfo stHints;
    std::memset(&stHints, 0, sizeof stHints);
    // Asking for IPv4 only is what makes the cast to sockaddr_in below valid.
    stHints.ai_family = AF_INET;
    stHints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    int iError = getaddrinfo(strHost.c_str(), nullptr, &stHints, &pResult);
    if (iError != 0 || pResult == nullptr) {
        return "cannot resolve '" + strHost + "': " +
               (iError != 0 ? std::string(gai_strerror(iError)) : std::string("no IPv4 address"));
    }
    char szText[INET_ADDRSTRLEN] = {0};
    // The address lies in the resolver's list, so it is turned into text before the list is freed.
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(pResult->ai_addr)->sin_addr, szText, sizeof szText);
    freeaddrinfo(pResult);
    strIp = szText;
    return std::string();
}

UdpSender::~UdpSender() {
    if (m_hSocket != kNoSocket) closeSocket(m_hSocket);
}

bool UdpSender::open(const std::string& strIp, uint16_t usPort, std::string& strError) {
    startSockets();
    SocketHandle hSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (hSocket == kNoSocket) {
        strError = "cannot create a UDP socket: " + lastSocketError();
        return false;
    }
    // The header only forward-declares sockaddr_in and stores the address as raw bytes; this stops
    // the build if the sizes ever differ.
    static_assert(sizeof(sockaddr_in) == sizeof m_acAddress, "room for the address");
    sockaddr_in stAddr = ipv4Address(strIp, usPort);
    std::memcpy(m_acAddress, &stAddr, sizeof stAddr);
    m_hSocket = hSocket;
    return true;
}

bool UdpSender::send(const uint8_t* pcData, size_t ulLen, std::string& strError) {
#ifdef _WIN32
    int lSent = ::sendto(m_hSocket, reinterpret_cast<const char*>(pcData), (int)ulLen, 0,
                         reinterpret_cast<const sockaddr*>(m_acAddress), (int)sizeof m_acAddress);
    if (lSent == (int)ulLen) return true;
#else
    ssize_t lSent = ::sendto(m_hSocket, pcData, ulLen, MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(m_acAddress), sizeof m_acAddress);
    // A datagram goes out whole or not at all, so there is no loop for a remainder.
    if (lSent == (ssize_t)ulLen) return true;
#endif
    strError = lastSocketError();
    return false;
}

}  // namespace qwtools
