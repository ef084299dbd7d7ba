// The few socket services the tools need beside the plug-in: host names
// resolved to a dotted IPv4 address, UDP datagrams sent to one endpoint, and
// the handful of TCP socket calls whose form differs between the systems.
// All system-specific socket code of the tools lives here (POSIX sockets, or
// Winsock on Windows).
#ifndef QW_TOOLS_NET_UTIL_H
#define QW_TOOLS_NET_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>

struct sockaddr_in;

namespace qwtools {

#ifdef _WIN32
using SocketHandle = uintptr_t;  // a SOCKET
#else
using SocketHandle = int;
#endif
constexpr SocketHandle kNoSocket = (SocketHandle)-1;  // INVALID_SOCKET on Windows

// A TCP socket over IPv4 that started programs do not inherit, or kNoSocket
// (lastSocketError() says why).
SocketHandle openTcpSocket();
// Accepts one connection on a listening socket, not inherited either; the
// peer's address in stPeer. kNoSocket on failure.
SocketHandle acceptTcp(SocketHandle hListen, sockaddr_in& stPeer);
void closeSocket(SocketHandle hSocket);
// Lets a listening socket bind a port that a closed connection still holds
// (TIME_WAIT), and no more: on Windows, where that is the default and
// SO_REUSEADDR would let it share a port another program listens on, the
// port is claimed for this socket alone.
void allowAddressReuse(SocketHandle hSocket);
// Ends the sending direction (a half-close).
void shutdownSending(SocketHandle hSocket);
// Waits up to iTimeoutMs for hSocket to be readable (data, its end or an
// error). Above 0 when it is, 0 when the time ran out, below 0 on failure.
// Without a socket (kNoSocket) it only waits.
int waitReadable(SocketHandle hSocket, int iTimeoutMs);
// Sends what the system takes of the bytes, never raising SIGPIPE: the
// count sent, or below 0 on failure.
long sendSome(SocketHandle hSocket, const uint8_t* pcData, size_t ulLen);
// Receives what has arrived without waiting for more: the count, 0 at the
// end of the stream, below 0 on failure or when nothing is there
// (socketErrorIsWouldBlock).
long receiveNow(SocketHandle hSocket, uint8_t* pcData, size_t ulLen);
// Receives, waiting when nothing has arrived yet.
long receive(SocketHandle hSocket, uint8_t* pcData, size_t ulLen);

// The code of the last socket call's failure, and what codes mean.
int lastSocketErrorCode();
std::string socketErrorText(int iCode);
inline std::string lastSocketError() { return socketErrorText(lastSocketErrorCode()); }
bool socketErrorIsInterrupt(int iCode);
bool socketErrorIsWouldBlock(int iCode);
// A connect given up by the system (ECONNABORTED, WSAECONNABORTED).
bool socketErrorIsAborted(int iCode);

// The dotted IPv4 address of strHost: the text itself when it is one, else
// the first IPv4 address the system's resolver gives for the name (as the
// GStreamer element resolves its host). Returns an empty string on success,
// else why the name has no address.
std::string resolveIpv4(const std::string& strHost, std::string& strIp);

// A UDP socket that sends every datagram to one IPv4 endpoint.
class UdpSender {
public:
    UdpSender() = default;
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    // Creates the socket for strIp:usPort (a dotted address). False with
    // strError set on failure. The socket is not connected: a port where
    // nobody listens yet (a player started later) is no error.
    bool open(const std::string& strIp, uint16_t usPort, std::string& strError);
    // Sends one datagram; false with the system's reason in strError.
    bool send(const uint8_t* pcData, size_t ulLen, std::string& strError);

private:
    uint8_t m_acAddress[16] = {0};  // the sockaddr_in of the endpoint
    SocketHandle m_hSocket = kNoSocket;
};

}  // namespace qwtools

#endif
