// CTcpConnectObj construction, destruction, teardown and reconnection limits.
#include "tcp_connect_obj.h"

#include "port_id_prefix.h"
#include "qw_tcp_source/status_codes.h"

namespace {
// Both socket handles hold QELM_INVALID_SOCKET while there is nothing to release, from
// construction on, so teardown can follow a half-finished setup or an earlier close. closeSocket
// picks the routine by role, and both routines end in resetConnectState, which also puts the role
// back to client. The destructor takes the same path.
const char* const kLogFile = "tcp_connect_obj";
constexpr uint32_t kDefaultMaxConnectTimes = 2400;
}  // namespace

CTcpConnectObj::CTcpConnectObj(uint32_t ulPortID)
    : m_ulPortID(ulPortID),
      m_ulConnectType(0),
      m_hSocket(QELM_INVALID_SOCKET),
      m_hRecvSocket(QELM_INVALID_SOCKET),
      m_usLocalPort(0),
      m_usRemotePort(0),
      m_bConnected(0),
      m_ulConnectTimes(0),
      m_ulMaxConnectTimes(kDefaultMaxConnectTimes),
      m_ulMaxRecvFailTimes(0),
      m_ulRecvFailTimes(0),
      m_bRenewSocket(0) {
    QELM_memzero(&m_stRemoteAddr, sizeof m_stRemoteAddr);
    QELM_memzero(&m_stLocalAddr, sizeof m_stLocalAddr);
}

CTcpConnectObj::~CTcpConnectObj() {
    // An exception leaving a destructor would end the program, so the close and the logging of its
    // failure are each guarded.
    try {
        closeSocket();
    } catch (...) {
        try {
            QW_LOG(QW_LOG_ERROR, ERR_EXCEPTION_CAUGHT, "CTcpConnectObj::~CTcpConnectObj",
                   "[%s] %s caught an exception when release tcp object!");
        } catch (...) {
        }
    }
}

void CTcpConnectObj::closeSocket() {
    // The reset sets the role to 0, so a second call takes the client branch and finds m_hSocket
    // already invalid.
    if (m_ulConnectType == 1) {
        closeServerSocket();
    } else {
        closeClientSocket();
    }
}

void CTcpConnectObj::closeClientSocket() {
    // In the client role the data socket is the same socket: close it once.
    if (m_hSocket != QELM_INVALID_SOCKET) {
        QELM_closesocket(m_hSocket);
        m_hSocket = QELM_INVALID_SOCKET;
        m_hRecvSocket = QELM_INVALID_SOCKET;
    }
    resetConnectState();
}

void CTcpConnectObj::closeServerSocket() {
    // The accepted peer and the listener are separate sockets here, so each is tested by itself:
    // before any peer is accepted, just the listener is closed.
    if (m_hRecvSocket != QELM_INVALID_SOCKET) {
        QELM_closesocket(m_hRecvSocket);
        m_hRecvSocket = QELM_INVALID_SOCKET;
    }
    if (m_hSocket != QELM_INVALID_SOCKET) {
        QELM_closesocket(m_hSocket);
        m_hSocket = QELM_INVALID_SOCKET;
    }
    resetConnectState();
}

// The reset common to both close routines. The reconnection limits and the
// count of failed receives survive it.
void CTcpConnectObj::resetConnectState() {
    m_ulConnectType = 0;
    m_strRemoteIP.clear();
    m_usRemotePort = 0;
    m_strLocalIP.clear();
    m_usLocalPort = 0;
    m_bConnected = 0;
    m_ulConnectTimes = 0;
    m_bRenewSocket = 0;
    QELM_memzero(&m_stRemoteAddr, sizeof m_stRemoteAddr);
    QELM_memzero(&m_stLocalAddr, sizeof m_stLocalAddr);
}

void CTcpConnectObj::setReconnectParam(uint32_t ulMaxRecvFailTimes, uint32_t ulMaxConnectTimes) {
    m_ulMaxConnectTimes = ulMaxConnectTimes;  // 0: no limit on attempts
    // A 0 here keeps the earlier limit: (0, 0) after (5, 100) leaves 5 failed receives but no
    // limit on attempts.
    if (ulMaxRecvFailTimes != 0) {
        m_ulMaxRecvFailTimes = ulMaxRecvFailTimes;
    }
}
