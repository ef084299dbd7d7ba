// Read path: hands the host one media packet per successful call. Frames
// already buffered go out without touching the socket; otherwise one receive
// (or one connection attempt) lands straight at the end of the parse buffer,
// and the parser is asked again. A receive takes what the socket holds, up to
// the room in the buffer; in pass-through at most m_ulReadLen, so that a
// host capacity of m_ulReadLen + 4 is always enough.
#include "qw_tcp_source.h"

#include <ace/Guard_T.h>

#include "port_id_prefix.h"

namespace {

const char* const kLogFile = "qw_tcp_source";
const char* const kMethod = "CTcpNetSource::readDataPacket";

// NAT probe, all fields big-endian, sent inside a '$' frame on channel 0:
//
//   0       2       4       6                               22      24
//   +-------+-------+-------+-------------------------------+-------+
//   |0xFFFD |  24   |   1   |        NAT code (16 bytes)    |   0   |
//   +-------+-------+-------+-------------------------------+-------+
constexpr uint32_t kNatProbeLen = 24;
constexpr uint16_t kNatProbeMarker = 0xFFFD;
constexpr uint16_t kNatProbeVersion = 1;

void putU16(uint8_t* pcAt, uint16_t usHostValue) {
    uint16_t usNet = QELM_htons(usHostValue);
    QELM_memcpy(pcAt, &usNet, sizeof usNet);
}

}  // namespace

uint32_t CTcpNetSource::readDataPacket(CMediaPacket* pstPacket) {
    ACE_Guard<ACE_Thread_Mutex> objGuard(m_objCallLock);
    if (!objGuard.locked()) {
        return ERR_READ_FAIL;
    }
    if (pstPacket == nullptr || pstPacket->getDataBuf() == nullptr ||
        pstPacket->getDataLen() == 0) {
        QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, kMethod, "[%s] %s invalid input buffer.");
        return ERR_INVALID_PARAM;
    }

    uint32_t ulLen = pstPacket->getDataLen();
    if (m_objParser.parserStreamData(pstPacket->getDataBuf(), &ulLen) == ERR_OK) {
        pstPacket->setDataLen(ulLen);
        return ERR_OK;
    }

    uint32_t ulReadSize = m_objParser.receiveRoom();
#ifdef QW_READ_BOUND_LEGACY
    // The old pattern, for comparison: at most the largest frame seen.
    ulReadSize = ulReadSize < m_objParser.readLen() ? ulReadSize : m_objParser.readLen();
#else
    // In pass-through a host capacity of readLen() + 4 must stay enough.
    if (m_objParser.passingThrough() && ulReadSize > m_objParser.readLen()) {
        ulReadSize = m_objParser.readLen();
    }
#endif
    uint32_t ulResult = m_objTcpConnect.recvDataPkt(m_objParser.receiveAt(), &ulReadSize);
    if (ulResult == ERR_TIMEOUT) {
        QW_LOG(QW_LOG_DEBUG, ERR_TIMEOUT, kMethod,
               "[%s] %s timeout to read data packet from tcp socket.");
        return ERR_TIMEOUT;
    }
    if (ulResult == ERR_TCP_CONNECTED) {
        // After a reconnect, bytes left from the old connection (a frame cut
        // by the peer's close or reset) cannot continue on the new one: glued
        // to its first bytes they would give the host a packet nobody sent
        // and cost the new stream its first frame. The new connection starts
        // afresh. (A new open keeps the buffered bytes, as it always has.)
        if (m_bWasConnected != 0) {
            m_objParser.newConnection();
        }
        m_bWasConnected = 1;
        if (m_stNatInfo.m_ulNatMode == 1) {
            sendNatProbe();
        }
        return ERR_TIMEOUT;
    }
    if (ulResult != ERR_OK) {
        QW_LOG(QW_LOG_ERROR, ulResult, kMethod,
               "[%s] %s failed to read data packet from tcp socket.");
        return ERR_READ_FAIL;
    }

    if (m_bFirstPacket != 0) {
        QW_LOG(QW_LOG_INFO, 0, kMethod, "[%s] %s already receive one packet.");
        m_bFirstPacket = 0;
    }
    m_objParser.received(ulReadSize);
    updateBitRate(ulReadSize);

    ulLen = pstPacket->getDataLen();
    if (m_objParser.parserStreamData(pstPacket->getDataBuf(), &ulLen) == ERR_OK) {
        pstPacket->setDataLen(ulLen);
        return ERR_OK;
    }
    return ERR_TIMEOUT;  // the bytes stay buffered for the next call
}

void CTcpNetSource::sendNatProbe() {
    uint8_t acProbe[kNatProbeLen];
    QELM_memzero(acProbe, sizeof acProbe);
    putU16(acProbe + 0, kNatProbeMarker);
    putU16(acProbe + 2, (uint16_t)kNatProbeLen);
    putU16(acProbe + 4, kNatProbeVersion);
    QELM_memcpy(acProbe + 6, m_stNatInfo.m_szNatCode, sizeof m_stNatInfo.m_szNatCode);
    // The send path behind slot 11, without taking the call lock again (this
    // read holds it); a failed probe is logged there.
    sendFrame(acProbe, kNatProbeLen);
}
