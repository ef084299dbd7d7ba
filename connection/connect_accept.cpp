// Lazy connection establishment: one non-blocking connect attempt (client
// role) or one accept attempt (server role) per call, counted against the
// attempt budget.
#include "tcp_connect_obj.h"

#include "port_id_prefix.h"
#include "socket_poll.h"
#include "qw_tcp_source/status_codes.h"

namespace {

const char* const kLogFile = "tcp_connect_obj";
constexpr int32_t kConnectPollMs = 50;
constexpr uint32_t kFailSleepMs = 15;

// Dotted text of an address in network order, for log messages.
struct AddrText {
    explicit AddrText(uint32_t ulNetAddr) {
        uint32_t ulHost = QELM_ntohl(ulNetAddr);
        QELM_snprintf(szText, sizeof szText, "%u.%u.%u.%u", (ulHost >> 24) & 0xFFU,
                      (ulHost >> 16) & 0xFFU, (ulHost >> 8) & 0xFFU, ulHost & 0xFFU);
    }
    char szText[16];
};

}  // namespace

uint32_t CTcpConnectObj::createTcpConnect() {
    // Compared before the increment: a budget of N allows N + 1 attempts.
    if (m_ulMaxConnectTimes != 0 && m_ulConnectTimes > m_ulMaxConnectTimes) {
        QELM_msleep(kFailSleepMs);
        QW_LOG(QW_LOG_DEBUG, ERR_FAIL, "CTcpConnectObj::createTcpConnect",
               "[%s] %s failed to create tcp connect.");
        return ERR_FAIL;
    }
    ++m_ulConnectTimes;
    return m_ulConnectType == 1 ? acceptClient() : connectServer();
}

uint32_t CTcpConnectObj::connectServer() {
    // A reconnect whose fresh socket cannot be made (out of descriptors, say)
    // is a failed attempt like any other: counted, followed by the sleep, so
    // that the budget ends it and the caller never spins.
    if (m_bRenewSocket != 0 && renewClientSocket() != ERR_OK) {
        QELM_msleep(kFailSleepMs);
        return ERR_FAIL;
    }

    m_stRemoteAddr.sin_family = QELM_AF_INET;
    m_stRemoteAddr.sin_addr = QELM_inet_addr(m_strRemoteIP.c_str());
    m_stRemoteAddr.sin_port = QELM_htons(m_usRemotePort);  // the setup checked the address

    if (QELM_connect(m_hSocket, &m_stRemoteAddr, sizeof m_stRemoteAddr) == 0) {
        return 0;
    }
    int32_t lError = QELM_getlasterr();
    if (lError == QELM_ERR_ALREADY_CONNECTED) {
        return 0;  // an earlier attempt's connection has completed
    }
    if (lError != QELM_ERR_IN_PROGRESS && lError != QELM_ERR_ALREADY &&
        lError != QELM_ERR_INTERRUPTED) {
        // Refused or unreachable at once: the attempt has failed.
        QW_LOG(QW_LOG_DEBUG, lError, "CTcpConnectObj::connectServer",
               "[%s] %s failed to connect tcp server. system error is %d.", lError);
        QELM_msleep(kFailSleepMs);
        return ERR_FAIL;
    }

    int32_t lResult = pollReadable(m_hSocket, kConnectPollMs);
    if (lResult < 0) {
        lError = QELM_getlasterr();
        QW_LOG(QW_LOG_WARNING, lResult, "CTcpConnectObj::connectServer",
               "[%s] %s failed to connect tcp server. system error is %d.", lError);
        QELM_msleep(kFailSleepMs);
        return ERR_FAIL;
    }
    if (lResult == 0) {
        QW_LOG(QW_LOG_DEBUG, ERR_TIMEOUT, "CTcpConnectObj::connectServer",
               "[%s] %s failed to connect tcp server for timeout.");
        return ERR_TIMEOUT;
    }
    int32_t lPending = 0;
    int32_t lLen = sizeof lPending;
    lResult = QELM_getsockopt(m_hSocket, QELM_SOL_SOCKET, QELM_SO_ERROR, &lPending, &lLen);
    if (lResult < 0) {
        lError = QELM_getlasterr();
        QW_LOG(QW_LOG_DEBUG, lPending, "CTcpConnectObj::connectServer",
               "[%s] %s failed to connect tcp server. system error is %d.", lError);
        return ERR_FAIL;
    }
    if (lPending != 0) {
        // The connection was refused or reset: no connection was made.
        QW_LOG(QW_LOG_DEBUG, lPending, "CTcpConnectObj::connectServer",
               "[%s] %s failed to connect tcp server. system error is %d.", lPending);
        QELM_msleep(kFailSleepMs);
        return ERR_FAIL;
    }
    return 0;
}

// With a configured remote IP (neither empty nor 0.0.0.0), only that peer
// may feed the source.
bool CTcpConnectObj::isAcceptedPeer() const {
    if (m_strRemoteIP.empty() || m_strRemoteIP == "0.0.0.0") {
        return true;
    }
    return QELM_inet_addr(m_strRemoteIP.c_str()) == m_stRemoteAddr.sin_addr;
}

uint32_t CTcpConnectObj::acceptClient() {
    int16_t sRevents = 0;
    int32_t lResult = pollReadable(m_hSocket, kConnectPollMs, &sRevents);
    if (lResult < 0) {
        int32_t lError = QELM_getlasterr();
        QW_LOG(QW_LOG_WARNING, lResult, "CTcpConnectObj::acceptClient",
               "[%s] %s failed to accept client request. system error is %d.", lError);
        QELM_msleep(kFailSleepMs);
        return ERR_FAIL;
    }
    if (lResult == 0) {
        QW_LOG(QW_LOG_DEBUG, ERR_TIMEOUT, "CTcpConnectObj::acceptClient",
               "[%s] %s failed to accept client request for timeout.");
        return ERR_TIMEOUT;
    }
    if ((sRevents & QELM_POLLIN) == 0) {
        QELM_msleep(kFailSleepMs);
        QW_LOG(QW_LOG_ERROR, ERR_TIMEOUT, "CTcpConnectObj::acceptClient",
               "[%s] %s pool event is %u.", (unsigned)(uint16_t)sRevents);
        return ERR_TIMEOUT;
    }

    // Only one data socket at a time: drop the one of an earlier connection.
    if (m_hRecvSocket != QELM_INVALID_SOCKET) {
        QELM_closesocket(m_hRecvSocket);
        m_hRecvSocket = QELM_INVALID_SOCKET;
    }
    int32_t lAddrLen = sizeof m_stRemoteAddr;
    m_hRecvSocket = QELM_accept(m_hSocket, &m_stRemoteAddr, &lAddrLen);
    if (m_hRecvSocket == QELM_INVALID_SOCKET) {
        int32_t lError = QELM_getlasterr();
        QW_LOG(QW_LOG_WARNING, ERR_TIMEOUT, "CTcpConnectObj::acceptClient",
               "[%s] %s failed to accept client. system error is %d.", lError);
        return ERR_TIMEOUT;
    }
    if (!isAcceptedPeer()) {
        AddrText objPeer(m_stRemoteAddr.sin_addr);
        QELM_closesocket(m_hRecvSocket);
        m_hRecvSocket = QELM_INVALID_SOCKET;
        QW_LOG(QW_LOG_WARNING, ERR_TIMEOUT, "CTcpConnectObj::acceptClient",
               "[%s] %s rejected tcp client %s: not the configured remote peer %s.",
               objPeer.szText, m_strRemoteIP.c_str());
        return ERR_TIMEOUT;
    }

    uint32_t ulNonBlocking = 1;
    lResult = QELM_ioctl(m_hRecvSocket, QELM_FIONBIO, &ulNonBlocking);
    if (lResult < 0) {
        int32_t lError = QELM_getlasterr();
        QW_LOG(QW_LOG_ERROR, lResult, "CTcpConnectObj::acceptClient",
               "[%s] %s failed to set non-blocking mode of socket for recvsocket! system error "
               "is %d.",
               lError);
        return ERR_FAIL;  // the socket stays in m_hRecvSocket; a later attempt releases it
    }
    setKeepAlive(m_hRecvSocket, "CTcpConnectObj::acceptClient");
    QW_LOG(QW_LOG_ERROR, 0, "CTcpConnectObj::acceptClient",
           "[%s] %s Success to establish Tcp connect.");
    return 0;
}
