// The few socket services the tools need beside the plug-in: host names
// resolved to a dotted IPv4 address, and UDP datagrams sent to one
// endpoint. All system-specific socket code of the tools' common part lives
// here (POSIX sockets, or Winsock on Windows).
#ifndef QW_TOOLS_NET_UTIL_H
#define QW_TOOLS_NET_UTIL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qwtools {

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
#ifdef _WIN32
    uintptr_t m_hSocket = ~(uintptr_t)0;
#else
    int m_hSocket = -1;
#endif
};

}  // namespace qwtools

#endif
