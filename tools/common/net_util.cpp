#include "net_util.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

namespace qwtools {

namespace {

#ifdef _WIN32
using SocketHandle = SOCKET;
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
void closeSocket(SocketHandle h) { ::closesocket(h); }
std::string lastSocketError() { return "system error " + std::to_string(::WSAGetLastError()); }
// Winsock must be started once before any socket call or name lookup.
void startSockets() {
    static const bool s_bStarted = [] {
        WSADATA stData;
        return ::WSAStartup(MAKEWORD(2, 2), &stData) == 0;
    }();
    (void)s_bStarted;
}
#else
using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;
void closeSocket(SocketHandle h) { ::close(h); }
std::string lastSocketError() { return std::strerror(errno); }
void startSockets() {}
#endif

sockaddr_in ipv4Address(const std::string& strIp, uint16_t usPort) {
    sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(usPort);
    inet_pton(AF_INET, strIp.c_str(), &stAddr.sin_addr);
    return stAddr;
}

}  // namespace

std::string resolveIpv4(const std::string& strHost, std::string& strIp) {
    startSockets();
    in_addr stAddr;
    if (inet_pton(AF_INET, strHost.c_str(), &stAddr) == 1) {
        strIp = strHost;
        return std::string();
    }
    if (strHost.empty()) return "an empty host name";
    addrinfo stHints;
    std::memset(&stHints, 0, sizeof stHints);
    stHints.ai_family = AF_INET;
    stHints.ai_socktype = SOCK_STREAM;
    addrinfo* pResult = nullptr;
    int iError = getaddrinfo(strHost.c_str(), nullptr, &stHints, &pResult);
    if (iError != 0 || pResult == nullptr) {
        return "cannot resolve '" + strHost + "': " +
               (iError != 0 ? std::string(gai_strerror(iError)) : std::string("no IPv4 address"));
    }
    char szText[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(pResult->ai_addr)->sin_addr, szText, sizeof szText);
    freeaddrinfo(pResult);
    strIp = szText;
    return std::string();
}

UdpSender::~UdpSender() {
    if (m_hSocket != kNoSocket) closeSocket((SocketHandle)m_hSocket);
}

bool UdpSender::open(const std::string& strIp, uint16_t usPort, std::string& strError) {
    startSockets();
    SocketHandle hSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (hSocket == kNoSocket) {
        strError = "cannot create a UDP socket: " + lastSocketError();
        return false;
    }
    static_assert(sizeof(sockaddr_in) == sizeof m_acAddress, "room for the address");
    sockaddr_in stAddr = ipv4Address(strIp, usPort);
    std::memcpy(m_acAddress, &stAddr, sizeof stAddr);
    m_hSocket = hSocket;
    return true;
}

bool UdpSender::send(const uint8_t* pcData, size_t ulLen, std::string& strError) {
#ifdef _WIN32
    int lSent = ::sendto((SocketHandle)m_hSocket, reinterpret_cast<const char*>(pcData), (int)ulLen, 0,
                         reinterpret_cast<const sockaddr*>(m_acAddress), (int)sizeof m_acAddress);
    if (lSent == (int)ulLen) return true;
#else
    ssize_t lSent = ::sendto(m_hSocket, pcData, ulLen, MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(m_acAddress), sizeof m_acAddress);
    if (lSent == (ssize_t)ulLen) return true;
#endif
    strError = lastSocketError();
    return false;
}

}  // namespace qwtools
