// Data path of CTcpConnectObj: a receive of at most one chunk behind a 15 ms
// poll (or one connection attempt while not connected), the reconnect after
// too many failed receives, and a send of the whole buffer with a bounded
// retry.
#include "tcp_connect_obj.h"

#include "port_id_prefix.h"
#include "socket_poll.h"
#include "qw_tcp_source/status_codes.h"

namespace {

const char* const kLogFile = "tcp_connect_obj";
constexpr int32_t kRecvPollMs = 15;
constexpr uint32_t kFailSleepMs = 15;
constexpr uint32_t kSendRetrySleepMs = 1;
constexpr uint32_t kSendRetries = 20;
constexpr uint32_t kMaxTryAfterFull = 64;

}  // namespace

uint32_t CTcpConnectObj::recvDataPkt(uint8_t* pcBuf, uint32_t* ulRecvDataLen) {
    if (pcBuf == nullptr || ulRecvDataLen == nullptr || *ulRecvDataLen == 0) {
        QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, "CTcpConnectObj::recvDataPkt",
               "[%s] %s invalid input buffer.[ulRecvDataLen: %u]",
               ulRecvDataLen != nullptr ? *ulRecvDataLen : 0U);
        return ERR_INVALID_PARAM;
    }

    // With a limit of N, the reconnect begins after N + 1 failed receives.
    if (m_ulMaxRecvFailTimes != 0 && m_ulRecvFailTimes > m_ulMaxRecvFailTimes) {
        uint32_t bWasConnected = m_bConnected;
        m_bConnected = 0;
        QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, "CTcpConnectObj::recvDataPkt",
               "[%s] %s Begin to reconnect TCP");
        m_ulRecvFailTimes = 0;
        // Client role: a socket that has connected cannot connect again, so it
        // is replaced. A count carried over a close and a new setup finds a
        // fresh socket, which is kept.
        if (m_ulConnectType == 0 && bWasConnected != 0 && m_hSocket != QELM_INVALID_SOCKET) {
            QELM_closesocket(m_hSocket);
            m_hSocket = QELM_INVALID_SOCKET;
            m_hRecvSocket = QELM_INVALID_SOCKET;
            m_bRenewSocket = 1;
        }
        // Server role: the dead data socket is closed now, not when the next
        // peer is accepted, so that the peer's close completes (no socket is
        // left in CLOSE-WAIT while the source waits). The listening socket
        // stays.
        if (m_ulConnectType == 1 && m_hRecvSocket != QELM_INVALID_SOCKET) {
            QELM_closesocket(m_hRecvSocket);
            m_hRecvSocket = QELM_INVALID_SOCKET;
        }
    }

    if (m_bConnected == 0) {
        uint32_t ulResult = createTcpConnect();
        if (ulResult == 0) {
            m_bConnected = 1;
            m_bLastRecvFull = 0;
            m_ulTryAfterFull = 1;
            m_ulFullRecvs = 0;
            return ERR_TCP_CONNECTED;
        }
        if (ulResult == ERR_TIMEOUT) {
            return ERR_TIMEOUT;
        }
        QW_LOG(QW_LOG_ERROR, ulResult, "CTcpConnectObj::recvDataPkt",
               "[%s] %s failed to create tcp connect.");
        return ERR_READ_FAIL;
    }

    if (m_hRecvSocket == QELM_INVALID_SOCKET) {
        QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, "CTcpConnectObj::recvDataPkt",
               "[%s] %s invalid handle of socket.");
        return ERR_INVALID_PARAM;
    }

    // After a receive that filled its whole request, receive at once: had
    // the poll come first it would have found the data ready. Only a
    // receive that would block falls back to the poll, leaving no trace.
    if (m_bLastRecvFull != 0) {
        m_bLastRecvFull = 0;
        int32_t lLastError = QELM_getlasterr();
        int32_t lReceived = QELM_recv(m_hRecvSocket, pcBuf, *ulRecvDataLen, 0);
        if (lReceived >= 0 || QELM_getlasterr() != QELM_ERR_WOULD_BLOCK) {
            if (lReceived > 0) {
                m_ulTryAfterFull = 1;
            }
            return takeRecvResult(lReceived, ulRecvDataLen);
        }
        // Put back the last error, so that what follows reports the value it
        // would have seen without this receive.
        QELM_setlasterr(lLastError);
        if (m_ulTryAfterFull < kMaxTryAfterFull) {
            m_ulTryAfterFull *= 2;
        }
        m_ulFullRecvs = 0;
    }

    int32_t lResult = pollReadable(m_hRecvSocket, kRecvPollMs);
    if (lResult == 0) {
        int32_t lError = QELM_getlasterr();
        QW_LOG(QW_LOG_DEBUG, ERR_TIMEOUT, "CTcpConnectObj::recvDataPkt",
               "[%s] %s poll time out. system error is %d.", lError);
        return ERR_TIMEOUT;
    }
    if (lResult < 0) {
        int32_t lError = QELM_getlasterr();
        QW_LOG(QW_LOG_DEBUG, ERR_FAIL, "CTcpConnectObj::recvDataPkt",
               "[%s] %s failed to poll socket, system error is %d.", lError);
        QELM_msleep(kFailSleepMs);
        return ERR_TIMEOUT;
    }

    return takeRecvResult(QELM_recv(m_hRecvSocket, pcBuf, *ulRecvDataLen, 0), ulRecvDataLen);
}

// The outcome of one receive of at most *ulRecvDataLen bytes.
uint32_t CTcpConnectObj::takeRecvResult(int32_t lReceived, uint32_t* ulRecvDataLen) {
    if (lReceived > 0) {
        m_ulRecvFailTimes = 0;
        if ((uint32_t)lReceived != *ulRecvDataLen) {
            m_ulFullRecvs = 0;
        } else if (m_ulFullRecvs < kMaxTryAfterFull) {
            ++m_ulFullRecvs;
        }
        m_bLastRecvFull = m_ulFullRecvs >= m_ulTryAfterFull ? 1 : 0;
        *ulRecvDataLen = (uint32_t)lReceived;
        return ERR_OK;
    }
    // 0: the peer closed the connection; negative: an error.
    int32_t lError = QELM_getlasterr();
    QW_LOG(QW_LOG_DEBUG, ERR_RECV_FAIL, "CTcpConnectObj::recvDataPkt",
           "[%s] %s failed to receive packet.system error is %d.", lError);
    if (m_ulMaxRecvFailTimes != 0) {
        ++m_ulRecvFailTimes;
    }
    QELM_msleep(kFailSleepMs);
    return ERR_TIMEOUT;
}

uint32_t CTcpConnectObj::sendDataPkt(const uint8_t* pcBuf, uint32_t ulSendDataLen) {
    if (pcBuf == nullptr || ulSendDataLen == 0) {
        QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, "CTcpConnectObj::sendDataPkt",
               "[%s] %s invalid input buffer.[ulSendDataLen: %u]", ulSendDataLen);
        return ERR_INVALID_PARAM;
    }
    if (m_hRecvSocket == QELM_INVALID_SOCKET || m_bConnected == 0) {
        QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, "CTcpConnectObj::sendDataPkt",
               "[%s] %s invalid handle of socket, or tcp connect isn't stablished.");
        return ERR_INVALID_PARAM;
    }

    uint32_t ulRemaining = ulSendDataLen;
    const uint8_t* pcPos = pcBuf;
    uint32_t ulRetries = 0;  // one allowance for the whole call
    while (ulRemaining > 0) {
        int32_t lSent = QELM_send(m_hRecvSocket, pcPos, ulRemaining, 0);
        if (lSent > 0) {
            if ((uint32_t)lSent > ulRemaining) {
                break;
            }
            ulRemaining -= (uint32_t)lSent;
            pcPos += lSent;
            continue;
        }
        int32_t lError = QELM_getlasterr();
        // An interrupted call, or a full send buffer, is retried: giving up
        // half-way would break the peer's framing.
        if (lSent < 0 && (lError == QELM_ERR_INTERRUPTED || lError == QELM_ERR_WOULD_BLOCK) &&
            ulRetries < kSendRetries) {
            ++ulRetries;
            QELM_msleep(kSendRetrySleepMs);
            continue;
        }
        QW_LOG(QW_LOG_ERROR, ERR_FAIL, "CTcpConnectObj::sendDataPkt",
               "[%s] %s failed to sent tcp data packet for %d.", lError);
        break;
    }
    return ulRemaining == 0 ? ERR_OK : ERR_SEND_FAIL;
}
