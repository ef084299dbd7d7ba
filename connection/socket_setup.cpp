// Socket setup of CTcpConnectObj for both roles: create an IPv4 stream
// socket, ask for a 600 KiB receive buffer, make it non-blocking, bind it to
// the wildcard address and the local port and, in the server role, listen.
#include "tcp_connect_obj.h"

#include "port_id_prefix.h"
#include "qw_tcp_source/status_codes.h"

namespace {

const char* const kLogFile = "tcp_connect_obj";
constexpr int32_t kRecvBufSize = 614400;
constexpr int32_t kListenBacklog = 1;

uint32_t wildcardAddress(uint32_t ulAddr) { return QELM_htonl(ulAddr); }

// A dotted IPv4 address a TCP peer can have: "a.b.c.d", each part 0 to 255,
// nothing around it; the broadcast address is none.
bool isPeerAddress(const std::string& strIP) {
    return QELM_inet_addr(strIP.c_str()) != QELM_INADDR_NONE;
}

}  // namespace

uint32_t CTcpConnectObj::createClientSocket(const std::string& strLocalIP, uint16_t usLocalPort,
                                            const std::string& strRemoteIP,
                                            uint16_t usRemotePort) {
    m_ulConnectType = 0;
    m_strLocalIP = strLocalIP;
    m_usLocalPort = usLocalPort;
    m_strRemoteIP = strRemoteIP;
    m_usRemotePort = usRemotePort;

    // Checked before any socket exists: an address no connect can reach
    // fails the open, not every read after it.
    if (!isPeerAddress(m_strRemoteIP)) {
        QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, "CTcpConnectObj::createClientSocket",
               "[%s] %s invalid remote address [%s]: not the dotted IPv4 address of a tcp peer.",
               m_strRemoteIP.c_str());
        closeClientSocket();
        return ERR_FAIL;
    }
    if (createTcpSocket() != ERR_OK) {
        QW_LOG(QW_LOG_ERROR, ERR_FAIL, "CTcpConnectObj::createClientSocket",
               "[%s] %s failed to create tcp socket object!");
        closeClientSocket();
        return ERR_FAIL;
    }
    if (bindLocalAddr() != ERR_OK) {
        QW_LOG(QW_LOG_ERROR, ERR_FAIL, "CTcpConnectObj::createClientSocket",
               "[%s] %s failed to bind local address to tcp socket object!");
        closeClientSocket();
        return ERR_FAIL;
    }
    m_hRecvSocket = m_hSocket;
    return ERR_OK;
}

uint32_t CTcpConnectObj::createServerSocket(const std::string& strLocalIP, uint16_t usLocalPort,
                                            const std::string& strRemoteIP,
                                            uint16_t usRemotePort) {
    m_ulConnectType = 1;
    m_strLocalIP = strLocalIP;
    m_usLocalPort = usLocalPort;
    m_strRemoteIP = strRemoteIP;
    m_usRemotePort = usRemotePort;

    // The remote IP filters the peers: one that is not an address would
    // reject every peer for ever.
    if (!m_strRemoteIP.empty() && m_strRemoteIP != "0.0.0.0" && !isPeerAddress(m_strRemoteIP)) {
        QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, "CTcpConnectObj::createServerSocket",
               "[%s] %s invalid remote address [%s]: neither empty, 0.0.0.0 nor the dotted IPv4 "
               "address of a tcp peer.",
               m_strRemoteIP.c_str());
        closeServerSocket();
        return ERR_FAIL;
    }
    if (createTcpSocket() != ERR_OK) {
        QW_LOG(QW_LOG_ERROR, ERR_FAIL, "CTcpConnectObj::createServerSocket",
               "[%s] %s failed to create tcp socket object!");
        closeServerSocket();
        return ERR_FAIL;
    }
    if (bindLocalAddr() != ERR_OK) {
        QW_LOG(QW_LOG_ERROR, ERR_FAIL, "CTcpConnectObj::createServerSocket",
               "[%s] %s failed to bind local address to tcp socket object!");
        closeServerSocket();
        return ERR_FAIL;
    }
    if (listenClient() != ERR_OK) {
        QW_LOG(QW_LOG_ERROR, ERR_FAIL, "CTcpConnectObj::createServerSocket",
               "[%s] %s failed to open listen server for a remote client request.");
        closeServerSocket();
        return ERR_FAIL;
    }
    return ERR_OK;
}

uint32_t CTcpConnectObj::createTcpSocket() {
    m_hSocket = QELM_socket(QELM_AF_INET, QELM_SOCK_STREAM, 0);
    if (m_hSocket == QELM_INVALID_SOCKET) {
        int32_t lError = QELM_getlasterr();
        QW_LOG(QW_LOG_ERROR, ERR_FAIL, "CTcpConnectObj::createTcpSocket",
               "[%s] %s failed to create a tcp socket! system error is %d.", lError);
        return ERR_FAIL;
    }
    if (setSocketOpt() != ERR_OK) {
        // The socket stays in m_hSocket; the caller's close routine releases it.
        QW_LOG(QW_LOG_ERROR, ERR_FAIL, "CTcpConnectObj::createTcpSocket",
               "[%s] %s failed to set socket option.");
        return ERR_FAIL;
    }
    return ERR_OK;
}

uint32_t CTcpConnectObj::setSocketOpt() {
    int32_t lBufSize = kRecvBufSize;
    int32_t lResult = QELM_setsockopt(m_hSocket, QELM_SOL_SOCKET, QELM_SO_RCVBUF, &lBufSize,
                                      sizeof lBufSize);
    if (lResult != 0) {
        int32_t lError = QELM_getlasterr();
        QW_LOG(QW_LOG_WARNING, lResult, "CTcpConnectObj::setSocketOpt",
               "[%s] %s failed to set databuffer size of socket receive! system error is %d.",
               lError);
    } else {
        int32_t lReadBack = 0;
        int32_t lLen = sizeof lReadBack;
        lResult = QELM_getsockopt(m_hSocket, QELM_SOL_SOCKET, QELM_SO_RCVBUF, &lReadBack, &lLen);
        if (lResult != 0 || lReadBack != kRecvBufSize) {
            int32_t lError = QELM_getlasterr();
            QW_LOG(QW_LOG_WARNING, lResult, "CTcpConnectObj::setSocketOpt",
                   "[%s] %s failed to set databuffer size of socket receive!system error is %d.",
                   lError);
        }
    }

    uint32_t ulNonBlocking = 1;
    lResult = QELM_ioctl(m_hSocket, QELM_FIONBIO, &ulNonBlocking);
    if (lResult < 0) {
        int32_t lError = QELM_getlasterr();
        QW_LOG(QW_LOG_ERROR, lResult, "CTcpConnectObj::setSocketOpt",
               "[%s] %s failed to set non-blocking mode of socket! system error is %d.", lError);
        return ERR_FAIL;
    }
    // In the client role this socket carries the data; the server role's
    // data socket gets it when a peer is accepted.
    if (m_ulConnectType == 0) {
        setKeepAlive(m_hSocket, "CTcpConnectObj::setSocketOpt");
    }
    return ERR_OK;
}

// Without keepalive the connection still works, as it always has: a refusal
// is only reported.
void CTcpConnectObj::setKeepAlive(QELM_SOCKET hSocket, const char* pszMethod) {
    int32_t lResult =
        QELM_setkeepalive(hSocket, kKeepAliveIdleSec, kKeepAliveIntervalSec, kKeepAliveProbes);
    if (lResult != 0) {
        int32_t lError = QELM_getlasterr();
        QW_LOG(QW_LOG_WARNING, lResult, pszMethod,
               "[%s] %s failed to set keepalive of socket! system error is %d.", lError);
    }
}

uint32_t CTcpConnectObj::bindLocalAddr() {
    // The socket is bound to every local interface; the local IP is not used.
    QELM_memzero(&m_stLocalAddr, sizeof m_stLocalAddr);
    m_stLocalAddr.sin_family = QELM_AF_INET;
    m_stLocalAddr.sin_port = QELM_htons(m_usLocalPort);
    m_stLocalAddr.sin_addr = wildcardAddress(0);
    int32_t lResult = QELM_bind(m_hSocket, &m_stLocalAddr, sizeof m_stLocalAddr);
    if (lResult != 0) {
        int32_t lError = QELM_getlasterr();
        QW_LOG(QW_LOG_ERROR, lResult, "CTcpConnectObj::bindLocalAddr",
               "[%s] %s failed to bind the local address [%u]! system error is %d.",
               (unsigned)m_usLocalPort, lError);
        return ERR_FAIL;
    }
    return ERR_OK;
}

uint32_t CTcpConnectObj::listenClient() {
    int32_t lResult = QELM_listen(m_hSocket, kListenBacklog);
    if (lResult != 0) {
        int32_t lError = QELM_getlasterr();
        QW_LOG(QW_LOG_ERROR, lResult, "CTcpConnectObj::listenClient",
               "[%s] %s failed to open listen server for a remote client request. system error "
               "is %d.",
               lError);
        return ERR_FAIL;
    }
    return ERR_OK;
}

// A client-role reconnect needs a fresh socket: connecting again on the old
// one only reports it as already connected. Same steps as the setup, same
// local port; the addresses and the attempt count stay.
uint32_t CTcpConnectObj::renewClientSocket() {
    if (createTcpSocket() != ERR_OK || bindLocalAddr() != ERR_OK) {
        QW_LOG(QW_LOG_ERROR, ERR_FAIL, "CTcpConnectObj::renewClientSocket",
               "[%s] %s failed to renew tcp socket object for reconnect!");
        if (m_hSocket != QELM_INVALID_SOCKET) {
            QELM_closesocket(m_hSocket);
            m_hSocket = QELM_INVALID_SOCKET;
        }
        return ERR_FAIL;  // still due: the next call tries again
    }
    m_hRecvSocket = m_hSocket;
    m_bRenewSocket = 0;
    return ERR_OK;
}
