// Framing parser: cuts one media packet out of the bytes buffered at the
// start of the parse buffer, recognising the framing from the bytes.
//
// '$'-interleaved frame (RFC 2326 section 10.12), delivered on even channels;
// RTP or RTCP frames on odd channels are skipped whole:
//
//    0                   1                   2                   3
//   +---------------+---------------+-------------------------------+
//   |   '$' (0x24)  | channel (even)|      payload length L         |
//   +---------------+---------------+-------------------------------+
//   |                    L bytes of payload ...                     |
//
// Length-prefixed RTP (RFC 4571), accepted when the RTP header's first byte
// is 0x80 (version 2, no padding, no extension, no CSRC):
//
//   +-------------------------------+---------------+---------------+
//   |      payload length L         |     0x80      |  RTP header ..|
//   +-------------------------------+---------------+---------------+
//
// MPEG program stream (ISO/IEC 13818-1): recognised by the pack start code
// 00 00 01 BA at the buffer start; from then on every byte passes through.
//
// Every frame is parsed at the buffer start: after a delivery the bytes
// behind the frame move to the front. A framing error is logged and handed to
// the resynchronisation routine of the current mode.
#include "qw_tcp_source.h"

#include "port_id_prefix.h"

namespace {

const char* const kLogFile = "qw_tcp_source";
const char* const kMethod = "CTcpNetSource::parserStreamData";
constexpr uint8_t kDollar = 0x24;
constexpr uint8_t kRtpV2Plain = 0x80;
constexpr uint32_t kMaxDollarLen = 65524;  // 65528 - 4: the frame must fit the buffer
constexpr uint32_t kMaxPrefixedLen = 65526;  // 65528 - 2

// The '$' frame's length: the 16-bit word at offset 2, in network order.
uint32_t readDollarLen(const uint8_t* pcFrame) {
    uint16_t usWord;
    QELM_memcpy(&usWord, pcFrame + 2, sizeof usWord);
    return QELM_ntohs(usWord);
}

// The whole size of the frame at pcFrame (5 bytes readable) when it is a '$'
// frame on an odd channel that carries RTP or RTCP (version 2 at byte 4) and
// is not also a length-prefixed start; 0 for anything else.
uint32_t oddChannelFrameLen(const uint8_t* pcFrame) {
    if (pcFrame[0] != kDollar || (pcFrame[1] & 1) == 0 || pcFrame[2] == kRtpV2Plain ||
        (pcFrame[4] & 0xC0) != 0x80) {
        return 0;
    }
    uint32_t ulLen = readDollarLen(pcFrame);
    return ulLen < kMaxDollarLen ? ulLen + 4 : 0;
}

}  // namespace

uint32_t CTcpNetSource::parserStreamData(uint8_t* pcDst, uint32_t* pulLen) {
    if (m_pcStartAddr == nullptr || m_pcEndAddr == nullptr || m_pcStreamParserBuf == nullptr) {
        QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, kMethod,
               "[%s] %s invalid address of m_pcStartAddr m_pcStreamParserBuf or m_pcEndAddr.");
        return ERR_INVALID_PARAM;
    }

    for (;;) {
        // Nothing is parsed before 5 bytes are buffered. Compared as pointers,
        // so that an end below the buffer start cannot pass as a huge count.
        if (m_pcEndAddr <= m_pcStreamParserBuf + 4) {
            return ERR_FAIL;
        }
        const uint8_t* pcBuf = m_pcStreamParserBuf;
        uint32_t ulBuffered = (uint32_t)(m_pcEndAddr - m_pcStreamParserBuf);

        if ((m_ulStreamType == 0 || m_ulStreamType == 3) && m_bPsStream == 0 && pcBuf[0] == 0x00 &&
            pcBuf[1] == 0x00 && pcBuf[2] == 0x01 && pcBuf[3] == 0xBA) {
            m_bPsStream = 1;
            m_ulStreamType = 3;
        }
        if (m_bPsStream == 1 && m_ulStreamType == 3) {
            return passThrough(pcDst, pulLen);
        }

        if (pcBuf[0] == kDollar && (pcBuf[1] & 1) == 0) {
            if (m_ulStreamType != 0 && m_ulStreamType != 1) {
                QW_LOG(QW_LOG_ERROR, ERR_FAIL, kMethod,
                       "[%s] [%s] Stream may have sth wrong with it, pre-recognize as [%u], and "
                       "now is 1",
                       m_ulStreamType);
            }
            m_ulStreamType = 1;
            uint32_t ulLen = readDollarLen(pcBuf);
            if (ulLen >= kMaxDollarLen) {
                QW_LOG(QW_LOG_WARNING, ERR_FAIL, kMethod,
                       "[%s] [%s] The length of media stream packet is error [%u]", ulLen);
                runResync();
                return ERR_FAIL;
            }
            if (ulBuffered < ulLen + 4) {
                return ERR_FAIL;
            }
            if (*pulLen < ulLen) {
                QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, kMethod,
                       "[%s] %s the read packet memory too small to save one media packet "
                       "unit.[%u < %u]",
                       *pulLen, ulLen);
                runResync();
                return ERR_FAIL;
            }
            return deliverFrame(pcDst, pulLen, 4, ulLen);
        }

        if (pcBuf[2] == kRtpV2Plain) {
            if (m_ulStreamType != 0 && m_ulStreamType != 2) {
                QW_LOG(QW_LOG_ERROR, ERR_FAIL, kMethod,
                       "[%s] [%s] Stream may have sth wrong with it, pre-recognize as [%u], and "
                       "now is 2",
                       m_ulStreamType);
            }
            m_ulStreamType = 2;
            uint32_t ulLen = (uint32_t)pcBuf[0] * 256U + pcBuf[1];
            if (ulLen >= kMaxPrefixedLen) {
                QW_LOG(QW_LOG_WARNING, ERR_FAIL, kMethod,
                       "[%s] [%s] The length of media stream packet is error [%u]", ulLen);
                runResync();
                return ERR_FAIL;
            }
            if (ulBuffered < ulLen + 2) {
                return ERR_FAIL;
            }
            if (*pulLen < ulLen) {
                QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, kMethod,
                       "[%s] %s the read packet memory too small to save one media packet "
                       "unit.[%lu < %lu]",
                       (unsigned long)*pulLen, (unsigned long)ulLen);
                runResync();
                return ERR_FAIL;
            }
            return deliverFrame(pcDst, pulLen, 2, ulLen);
        }

        // RTCP (or other RTP-versioned data) on an odd interleaved channel, as
        // RTSP servers send between media frames: skip the frame whole, so the
        // media frames behind it survive. A run of such frames already
        // buffered is skipped with one move of the bytes behind it.
        if (pcBuf[0] == kDollar && (m_ulStreamType == 0 || m_ulStreamType == 1)) {
            uint32_t ulFrame = oddChannelFrameLen(pcBuf);
            if (ulFrame != 0) {
                m_ulStreamType = 1;
                if (ulBuffered < ulFrame) {
                    return ERR_FAIL;
                }
                uint32_t ulSkip = ulFrame;
                while (ulBuffered - ulSkip > 4) {
                    ulFrame = oddChannelFrameLen(pcBuf + ulSkip);
                    if (ulFrame == 0 || ulBuffered - ulSkip < ulFrame) {
                        break;
                    }
                    ulSkip += ulFrame;
                }
                removeFromStart(ulSkip);
                continue;
            }
        }

        m_ulStreamType = 3;
        QW_LOG(QW_LOG_WARNING, ERR_FAIL, kMethod, "[%s] %s receive error stream packet.[$ + 0]");
        runResync();
        return ERR_FAIL;
    }
}

// Moves the bytes behind the first ulCount to the buffer start.
void CTcpNetSource::removeFromStart(uint32_t ulCount) {
    m_pcStartAddr = m_pcStreamParserBuf + ulCount;
    QELM_memmove(m_pcStreamParserBuf, m_pcStartAddr, (size_t)(m_pcEndAddr - m_pcStartAddr));
    m_pcEndAddr -= ulCount;
    m_pcStartAddr = m_pcStreamParserBuf;
    m_ulFreeLen += ulCount;
}

uint32_t CTcpNetSource::deliverFrame(uint8_t* pcDst, uint32_t* pulLen, uint32_t ulHeadLen,
                                     uint32_t ulLen) {
    QELM_memcpy(pcDst, m_pcStreamParserBuf + ulHeadLen, ulLen);
    *pulLen = ulLen;
    removeFromStart(ulHeadLen + ulLen);
    if (ulHeadLen + ulLen > m_ulReadLen) {
        m_ulReadLen = ulHeadLen + ulLen;
    }
    return ERR_OK;
}

// Program stream: deliver as much as the caller's area holds; what does not
// fit stays at the buffer start, in order, for the next call.
uint32_t CTcpNetSource::passThrough(uint8_t* pcDst, uint32_t* pulLen) {
    uint32_t ulBuffered = (uint32_t)(m_pcEndAddr - m_pcStreamParserBuf);
    uint32_t ulCount = ulBuffered < *pulLen ? ulBuffered : *pulLen;
    QELM_memcpy(pcDst, m_pcStreamParserBuf, ulCount);
    *pulLen = ulCount;
    removeFromStart(ulCount);
    return ERR_OK;
}
