// Send path: one payload of 1 to 1500 bytes goes to the peer as one
// '$'-interleaved frame on channel 0, built behind a 4-byte header in the
// send buffer and handed to the connection as one block.
//
//   +---------------+---------------+-------------------------------+
//   |   '$' (0x24)  |   channel 0   |   payload length (1..1500)    |
//   +---------------+---------------+-------------------------------+
//   |                    payload ...                                |
#include "qw_tcp_source.h"

#include <ace/Guard_T.h>

#include "port_id_prefix.h"

namespace {
const char* const kLogFile = "qw_tcp_source";
const char* const kMethod = "CTcpNetSource::sendDataPacket";
}  // namespace

uint32_t CTcpNetSource::sendDataPacket(const uint8_t* pcData, uint32_t ulLen, int32_t lParam) {
    (void)lParam;  // no meaning for the TCP source
    ACE_Guard<ACE_Thread_Mutex> objGuard(m_objCallLock);
    if (!objGuard.locked()) {
        return ERR_SEND_FAIL;
    }
    return sendFrame(pcData, ulLen);
}

// The host's sends and the read path's NAT probe; the caller holds the call
// lock.
uint32_t CTcpNetSource::sendFrame(const uint8_t* pcData, uint32_t ulLen) {
    if (pcData == nullptr || ulLen > kMaxSendPayload || ulLen == 0) {
        QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, kMethod, "[%s] %s invalid input buffer to send.");
        return ERR_INVALID_PARAM;
    }
    if (m_pcSendBuf == nullptr) {
        m_pcSendBuf = static_cast<uint8_t*>(QELM_malloc(QW_LOG_MODULE_TCP_SOURCE, kSendBufSize));
        if (m_pcSendBuf == nullptr) {
            int32_t lError = QELM_getlasterr();
            QW_LOG(QW_LOG_ERROR, ERR_NO_MEMORY, kMethod,
                   "[%s] %s Failed to malloc memory, system error is %d", lError);
            return ERR_NO_MEMORY;
        }
    }
    m_pcSendBuf[0] = '$';
    m_pcSendBuf[1] = 0;
    uint16_t usNetLen = QELM_htons((uint16_t)ulLen);
    QELM_memcpy(m_pcSendBuf + 2, &usNetLen, sizeof usNetLen);
    QELM_memcpy(m_pcSendBuf + 4, pcData, ulLen);
    m_ulSendLen = ulLen + 4;

    if (m_objTcpConnect.sendDataPkt(m_pcSendBuf, m_ulSendLen) != ERR_OK) {
        QW_LOG(QW_LOG_ERROR, ERR_NO_MEMORY, kMethod, "[%s] %s Failed to send data to tcp socket");
        return ERR_SEND_FAIL;
    }
    return ERR_OK;
}
