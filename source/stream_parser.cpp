// Framing parser: cuts one media packet out of the bytes buffered at the
// start of the parse buffer, recognising the framing from the bytes.
//
// '$'-interleaved frame (RFC 2326 section 10.12), delivered on even channels;
// RTCP frames on odd channels are skipped whole:
//
//    0                   1                   2                   3
//   +---------------+---------------+-------------------------------+
//   |   '$' (0x24)  | channel (even)|      payload length L         |
//   +---------------+---------------+-------------------------------+
//   |                    L bytes of payload ...                     |
//
// Length-prefixed RTP (RFC 4571), accepted when the RTP header's first byte
// is 0x80 (version 2, no padding, no extension, no CSRC) and the length holds
// the 12-byte RTP header:
//
//   +-------------------------------+---------------+---------------+
//   |      payload length L         |     0x80      |  RTP header ..|
//   +-------------------------------+---------------+---------------+
//
// MPEG program stream (ISO/IEC 13818-1): recognised by a pack header, system
// header or program stream map (00 00 01 BA, BB or BC) at the buffer start;
// from then on every byte passes through.
//
// A start both framed readings fit ('$' + even channel with 0x80 at byte 2,
// a length of 0x24xx) is read in the framing recognised; before anything is
// recognised, in the one whose next frame start confirms it.
//
// A program stream start counts once what follows confirms it: a well-formed
// header and the start code behind it (frame_starts.h).
//
// Every frame is parsed at the buffer start, the oldest unconsumed byte: a
// delivery moves that start behind the frame. A framing error is logged and
// handed to the resynchronisation routine of the current mode.
#include "qw_tcp_source.h"

#include "frame_starts.h"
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

// The whole size of the '$' frame at pcFrame (ulAvail bytes readable, at
// least 5) when it is RTCP on an odd channel: version 2, a packet type of
// 192-223 and a first RTCP packet no longer than the frame. 0 for anything
// else; *pbUndecided is set when the bytes that decide have not arrived yet.
uint32_t oddChannelRtcpLen(const uint8_t* pcFrame, uint32_t ulAvail, bool* pbUndecided) {
    *pbUndecided = false;
    if (pcFrame[0] != kDollar || (pcFrame[1] & 1) == 0 || (pcFrame[4] & 0xC0) != 0x80) {
        return 0;
    }
    uint32_t ulLen = readDollarLen(pcFrame);
    if (ulLen < 4 || ulLen >= kMaxDollarLen) {
        return 0;
    }
    if (ulAvail < 6) {
        *pbUndecided = true;
        return 0;
    }
    if (pcFrame[5] < 192 || pcFrame[5] > 223) {
        return 0;
    }
    if (ulAvail < 8) {
        *pbUndecided = true;
        return 0;
    }
    uint32_t ulFirstLen = (((uint32_t)pcFrame[6] << 8 | pcFrame[7]) + 1U) * 4U;
    return ulFirstLen <= ulLen ? ulLen + 4 : 0;
}

}  // namespace

// The framing that reads a start both could read ('$' + even channel, 0x80
// at byte 2): the one recognised on this connection, else the one the
// recovery in force looks for, else the one recognised last on it; 0 before
// anything was recognised on this connection (the start behind then
// decides). A type left from an earlier connection does not decide.
uint32_t CTcpNetSource::preferredFraming() const {
    if ((m_ulStreamType == 1 || m_ulStreamType == 2) && m_ulStreamType == m_ulLastFraming) {
        return m_ulStreamType;
    }
    if (m_ulResyncMode == 3) {
        return 2;
    }
    if (m_ulResyncMode == 1) {
        return 1;
    }
    return m_ulLastFraming;
}

uint32_t CTcpNetSource::parserStreamData(uint8_t* pcDst, uint32_t* pulLen) {
    if (m_pcStartAddr == nullptr || m_pcEndAddr == nullptr || m_pcStreamParserBuf == nullptr) {
        QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, kMethod,
               "[%s] %s invalid address of m_pcStartAddr m_pcStreamParserBuf or m_pcEndAddr.");
        return ERR_INVALID_PARAM;
    }
    uint32_t ulResult = parseAtStart(pcDst, pulLen);
    // A full buffer that yields nothing would stay full: no receive could
    // add a byte, and every read would fail from then on. What it keeps is
    // examined at once.
    if (ulResult != ERR_OK && m_ulFreeLen == 0) {
        giveUpFullBuffer();
        ulResult = parseAtStart(pcDst, pulLen);
    }
    return ulResult;
}

uint32_t CTcpNetSource::parseAtStart(uint8_t* pcDst, uint32_t* pulLen) {
    using framestarts::Verdict;
    for (;;) {
        // Nothing is parsed before 5 bytes are buffered. Compared as pointers,
        // so that an end below the buffer start cannot pass as a huge count.
        if (m_pcEndAddr <= m_pcStreamParserBuf + 4) {
            return ERR_FAIL;
        }
        const uint8_t* pcBuf = m_pcStreamParserBuf;
        uint32_t ulBuffered = (uint32_t)(m_pcEndAddr - m_pcStreamParserBuf);
        if (ulBuffered < m_ulResyncHeldLen) {
            m_ulResyncHeldLen = 0;  // the buffer was renewed behind the scan
        }

        // A start held by a scan: nothing to do until new bytes arrive. A
        // cut frame start is examined by the scan in force before any other
        // test; a rejected start has been reported once already.
        bool bHeldAsItWas = m_ulResyncHeldLen != 0 && ulBuffered == m_ulResyncHeldLen;
        if (m_bScanContinues != 0) {
            // Bytes behind bytes a scan discarded: that scan goes on.
            if (!runResync() && m_bScanContinues != 0) {
                return ERR_FAIL;
            }
            continue;
        }
        if (m_ulResyncHeldLen != 0 && m_ulResyncScanFrom == 0) {
            if (bHeldAsItWas) {
                return ERR_FAIL;
            }
            runResync();
            continue;
        }

        if ((m_ulStreamType == 0 || m_ulStreamType == 3) && m_bPsStream == 0) {
            Verdict ePs = framestarts::programStreamStart(pcBuf, ulBuffered, 0);
            if (ePs == Verdict::NeedMore) {
                return ERR_FAIL;
            }
            if (ePs == Verdict::Yes) {
                m_bPsStream = 1;
                m_ulStreamType = 3;
                m_ulResyncHeldLen = 0;
            }
        }
        if (m_bPsStream == 1 && m_ulStreamType == 3) {
            return passThrough(pcDst, pulLen);
        }

        bool bReported = m_ulResyncHeldLen != 0;
        if (bHeldAsItWas) {
            return ERR_FAIL;
        }

        bool bRtpStart = pcBuf[2] == kRtpV2Plain;
        bool bDollarStart = pcBuf[0] == kDollar && (pcBuf[1] & 1) == 0;
        uint32_t ulPreferred = preferredFraming();
        if (bDollarStart && bRtpStart && ulPreferred == 0) {
            // Nothing recognised decides: the reading whose next frame start
            // confirms it. The length-prefixed one is decided first (its
            // length, 0x24xx, is the shorter), else it is '$'.
            Verdict e = framestarts::prefixedConfirmed(pcBuf, ulBuffered, 0);
            if (e == Verdict::NeedMore) {
                return ERR_FAIL;
            }
            ulPreferred = e == Verdict::Yes ? 2 : 1;
        }
        if (m_bStartUnconfirmed != 0) {
            // Bytes a give-up kept: a frame start counts once the start
            // behind it confirms it.
            Verdict eDollar = bDollarStart ? framestarts::dollarConfirmed(pcBuf, ulBuffered, 0)
                                           : Verdict::No;
            Verdict eRtp = bRtpStart ? framestarts::prefixedConfirmed(pcBuf, ulBuffered, 0)
                                     : Verdict::No;
            if (eDollar == Verdict::NeedMore || eRtp == Verdict::NeedMore) {
                return ERR_FAIL;
            }
            bDollarStart = eDollar == Verdict::Yes;
            bRtpStart = eRtp == Verdict::Yes;
            if (bDollarStart && bRtpStart) {
                ulPreferred = 2;
            }
            if (!bDollarStart && !bRtpStart) {
                // Part of the bytes given up, which were reported.
                m_ulStreamType = 3;
                if (runResync()) {
                    continue;
                }
                return ERR_FAIL;
            }
        }
        if (bDollarStart && !(bRtpStart && ulPreferred == 2)) {
            if (m_ulStreamType != 0 && m_ulStreamType != 1 && !bReported) {
                QW_LOG(QW_LOG_ERROR, ERR_FAIL, kMethod,
                       "[%s] [%s] Stream may have sth wrong with it, pre-recognize as [%u], and "
                       "now is 1",
                       m_ulStreamType);
            }
            m_ulStreamType = 1;
            m_ulLastFraming = 1;
            FrameCheck eCheck = takeFrame(pcDst, pulLen, 4, readDollarLen(pcBuf), bReported);
            if (eCheck == FrameCheck::Delivered) {
                return ERR_OK;
            }
            if (eCheck == FrameCheck::Skipped || (eCheck == FrameCheck::BadLength && runResync())) {
                continue;
            }
            return ERR_FAIL;
        }

        // RTCP on an odd interleaved channel, as RTSP servers send between
        // media frames: skipped whole, so the media frames behind it
        // survive. In a '$' stream this reading comes before the
        // length-prefixed one. A run of such frames already buffered is
        // skipped with one move of the bytes behind it.
        if (pcBuf[0] == kDollar && (pcBuf[1] & 1) != 0 &&
            (m_ulStreamType == 1 || (m_ulStreamType == 0 && !bRtpStart))) {
            bool bUndecided;
            uint32_t ulFrame = oddChannelRtcpLen(pcBuf, ulBuffered, &bUndecided);
            if (bUndecided) {
                return ERR_FAIL;
            }
            if (ulFrame != 0) {
                m_ulStreamType = 1;
                m_ulLastFraming = 1;
                if (ulBuffered < ulFrame) {
                    return ERR_FAIL;
                }
                uint32_t ulSkip = ulFrame;
                while (ulBuffered - ulSkip > 4) {
                    ulFrame = oddChannelRtcpLen(pcBuf + ulSkip, ulBuffered - ulSkip, &bUndecided);
                    if (ulFrame == 0 || ulBuffered - ulSkip < ulFrame) {
                        break;
                    }
                    ulSkip += ulFrame;
                }
                removeFromStart(ulSkip);
                continue;
            }
        }

        if (bRtpStart) {
            if (m_ulStreamType != 0 && m_ulStreamType != 2 && !bReported) {
                QW_LOG(QW_LOG_ERROR, ERR_FAIL, kMethod,
                       "[%s] [%s] Stream may have sth wrong with it, pre-recognize as [%u], and "
                       "now is 2",
                       m_ulStreamType);
            }
            m_ulStreamType = 2;
            m_ulLastFraming = 2;
            FrameCheck eCheck = takeFrame(pcDst, pulLen, 2, framestarts::be16(pcBuf), bReported);
            if (eCheck == FrameCheck::Delivered) {
                return ERR_OK;
            }
            if (eCheck == FrameCheck::Skipped || (eCheck == FrameCheck::BadLength && runResync())) {
                continue;
            }
            return ERR_FAIL;
        }

        m_ulStreamType = 3;
        if (!bReported) {
            QW_LOG(QW_LOG_WARNING, ERR_FAIL, kMethod,
                   "[%s] %s receive error stream packet.[$ + 0]");
        }
        if (runResync()) {
            continue;
        }
        return ERR_FAIL;
    }
}

// Consumes the first ulCount bytes: the buffer start moves behind them (back
// to the block's start when nothing is left), and nothing is copied.
void CTcpNetSource::removeFromStart(uint32_t ulCount) {
    m_pcStreamParserBuf += ulCount;
    if (m_pcStreamParserBuf == m_pcEndAddr) {
        m_pcStreamParserBuf = m_pcParserBlock;
        m_pcEndAddr = m_pcParserBlock;
    }
    m_pcStartAddr = m_pcStreamParserBuf;
    m_ulFreeLen += ulCount;
    m_ulResyncHeldLen = 0;  // a new start
    m_bStartUnconfirmed = 0;
    m_bScanContinues = 0;
    resetRedetection();
}

// The framed start at the buffer start, its header ulHeadLen bytes ('$' 4,
// RFC 4571 2) and its length ulLen read: a length the framing cannot carry is
// a framing error for the resynchronisation; a complete frame is delivered,
// or, when the caller's capacity cannot hold it, consumed whole as a delivery
// would consume it. Its length is known and its bytes are all here, so
// nothing inside it is ever read as a frame start, whatever the mode.
CTcpNetSource::FrameCheck CTcpNetSource::takeFrame(uint8_t* pcDst, uint32_t* pulLen,
                                                   uint32_t ulHeadLen, uint32_t ulLen,
                                                   bool bReported) {
    bool bDollar = ulHeadLen == 4;
    if (bDollar ? ulLen >= kMaxDollarLen
                : ulLen >= kMaxPrefixedLen || ulLen < framestarts::kMinRtpLen) {
        if (!bReported) {
            QW_LOG(QW_LOG_WARNING, ERR_FAIL, kMethod,
                   "[%s] [%s] The length of media stream packet is error [%u]", ulLen);
        }
        return FrameCheck::BadLength;
    }
    if ((uint32_t)(m_pcEndAddr - m_pcStreamParserBuf) < ulHeadLen + ulLen) {
        return FrameCheck::Incomplete;
    }
    if (*pulLen < ulLen) {
        if (!bReported) {
            QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, kMethod,
                   "[%s] %s the read packet memory too small to save one media packet "
                   "unit.[%u < %u]",
                   *pulLen, ulLen);
        }
        removeFromStart(ulHeadLen + ulLen);
        return FrameCheck::Skipped;
    }
    deliverFrame(pcDst, pulLen, ulHeadLen, ulLen);
    return FrameCheck::Delivered;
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
