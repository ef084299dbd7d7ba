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
#include "stream_parser.h"

#include "frame_starts.h"
#include "port_id_prefix.h"
#include "qelm.h"
#include "qw_tcp_source/status_codes.h"

namespace {

const char* const kLogFile = "qw_tcp_source";
const char* const kMethod = "CTcpNetSource::parserStreamData";
constexpr uint8_t kDollar = 0x24;
constexpr uint8_t kRtpV2Plain = 0x80;

// The '$' frame's length: the 16-bit word at offset 2, in network order.
uint32_t readDollarLen(const uint8_t* pcFrame) {
    uint16_t usWord;
    QELM_memcpy(&usWord, pcFrame + 2, sizeof usWord);
    return QELM_ntohs(usWord);
}

// The whole size of the '$' frame at pcFrame (ulAvail bytes readable, at
// least 5; lengths from ulMaxDollarLen on cannot fit the buffer) when it is
// RTCP on an odd channel: version 2, a packet type of
// 192-223 and a first RTCP packet no longer than the frame. 0 for anything
// else; *pbUndecided is set when the bytes that decide have not arrived yet.
uint32_t oddChannelRtcpLen(const uint8_t* pcFrame, uint32_t ulAvail, uint32_t ulMaxDollarLen,
                           bool* pbUndecided) {
    *pbUndecided = false;
    if (pcFrame[0] != kDollar || (pcFrame[1] & 1) == 0 || (pcFrame[4] & 0xC0) != 0x80) {
        return 0;
    }
    uint32_t ulLen = readDollarLen(pcFrame);
    if (ulLen < 4 || ulLen >= ulMaxDollarLen) {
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

CStreamParser::CStreamParser(uint32_t ulPortID, uint32_t ulBufSize)
    : m_ulPortID(ulPortID),
      m_ulBufSize(ulBufSize < kMinBufSize       ? kMinBufSize
                  : ulBufSize > kDefaultBufSize ? kDefaultBufSize
                                                : ulBufSize),
      m_objResync(m_ulBufSize) {}

CStreamParser::~CStreamParser() { release(); }

bool CStreamParser::allocate() {
    if (m_pcParserBlock == nullptr) {
        m_pcParserBlock = static_cast<uint8_t*>(QELM_malloc(QW_LOG_MODULE_TCP_SOURCE, m_ulBufSize));
        if (m_pcParserBlock == nullptr) {
            return false;
        }
        m_pcStreamParserBuf = m_pcParserBlock;
        m_pcStartAddr = m_pcStreamParserBuf;
        m_pcEndAddr = m_pcStreamParserBuf;
        m_ulFreeLen = m_ulBufSize;
    }
    return true;
}

void CStreamParser::release() {
    if (m_pcParserBlock != nullptr) {
        QELM_free(&m_pcParserBlock);
        m_pcParserBlock = nullptr;
        m_pcStreamParserBuf = nullptr;
        m_pcEndAddr = nullptr;
        m_pcStartAddr = nullptr;
        m_ulFreeLen = 0;
    }
    m_objResync.newConnection();
}

void CStreamParser::newConnection() {
    emptyParserBuf();
    m_objResync.newConnection();
}

void CStreamParser::received(uint32_t ulCount) {
    m_pcEndAddr += ulCount;
    m_ulFreeLen -= ulCount;
}

// The bytes one receive may take: all the free room of the buffer. When
// frames have been consumed from the start, the bytes left (at most one cut
// frame, as every complete one is delivered before a receive) move to the
// block's start first, so each byte is moved at most once.
uint32_t CStreamParser::receiveRoom() {
    if (m_pcParserBlock == nullptr || m_pcEndAddr == nullptr) {
        return 0;
    }
    if (m_pcStreamParserBuf != m_pcParserBlock) {
        compactParserBuf();
    }
    return m_ulFreeLen;
}

// Moves the buffered bytes to the block's start; what refers to them by
// offset from the buffer start (held lengths, re-detection) is unchanged.
void CStreamParser::compactParserBuf() {
    size_t nBuffered = (size_t)(m_pcEndAddr - m_pcStreamParserBuf);
    if (m_pcStreamParserBuf != m_pcParserBlock) {
        QELM_memmove(m_pcParserBlock, m_pcStreamParserBuf, nBuffered);
    }
    m_pcStreamParserBuf = m_pcParserBlock;
    m_pcStartAddr = m_pcStreamParserBuf;
    m_pcEndAddr = m_pcParserBlock + nBuffered;
}

void CStreamParser::emptyParserBuf() {
    m_pcStreamParserBuf = m_pcParserBlock;
    m_pcStartAddr = m_pcStreamParserBuf;
    m_pcEndAddr = m_pcStreamParserBuf;
    m_ulFreeLen = m_pcParserBlock != nullptr ? m_ulBufSize : 0;
    m_objResync.newStart();
}

ByteView CStreamParser::view() const { return ByteView{m_pcStreamParserBuf, buffered()}; }

uint32_t CStreamParser::parserStreamData(uint8_t* pcDst, uint32_t* pulLen) {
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

void CStreamParser::giveUpFullBuffer() {
    ResyncOutcome o = m_objResync.onFullBuffer(view());
    QW_LOG(QW_LOG_WARNING, ERR_FAIL, kMethod,
           "[%s] %s parse buffer full of bytes no framing can place, %u bytes dropped.", o.ulCount);
    consume(o.ulCount);
}

// Applies what the resynchroniser decided; true when the buffer start moved
// (the parser looks at it again before anything is received).
bool CStreamParser::apply(ResyncOutcome o) {
    if (!o.movesStart()) {
        return false;
    }
    consume(o.ulCount);
    return true;
}

bool CStreamParser::runResync() { return apply(m_objResync.onFramingError(view())); }

uint32_t CStreamParser::parseAtStart(uint8_t* pcDst, uint32_t* pulLen) {
    using framestarts::Verdict;
    for (;;) {
        // Nothing is parsed before 5 bytes are buffered. Compared as pointers,
        // so that an end below the buffer start cannot pass as a huge count.
        if (m_pcEndAddr <= m_pcStreamParserBuf + 4) {
            return ERR_FAIL;
        }
        const uint8_t* pcBuf = m_pcStreamParserBuf;
        uint32_t ulBuffered = buffered();

        // A start held by a scan: nothing to do until new bytes arrive. A
        // cut frame start is examined by the scan in force before any other
        // test; a rejected start has been reported once already.
        bool bHeldAsItWas = m_objResync.heldAsItWas(ulBuffered);
        if (m_objResync.scanContinues()) {
            // Bytes behind bytes a scan discarded: that scan goes on.
            if (!runResync() && m_objResync.scanContinues()) {
                return ERR_FAIL;
            }
            continue;
        }
        if (m_objResync.scanFirst()) {
            if (bHeldAsItWas) {
                return ERR_FAIL;
            }
            runResync();
            continue;
        }

        if ((m_ulStreamType == 0 || m_ulStreamType == 3) && m_bPsStream == 0) {
            Verdict ePs = framestarts::programStreamStart(pcBuf, ulBuffered, m_ulBufSize, 0);
            if (ePs == Verdict::NeedMore) {
                return ERR_FAIL;
            }
            if (ePs == Verdict::Yes) {
                m_bPsStream = 1;
                m_ulStreamType = 3;
                m_objResync.newStart();
            }
        }
        if (passingThrough()) {
            return passThrough(pcDst, pulLen);
        }

        bool bReported = m_objResync.reported();
        if (bHeldAsItWas) {
            return ERR_FAIL;
        }

        bool bRtpStart = pcBuf[2] == kRtpV2Plain;
        bool bDollarStart = pcBuf[0] == kDollar && (pcBuf[1] & 1) == 0;
        uint32_t ulPreferred = m_objResync.preferredFraming(m_ulStreamType);
        if (bDollarStart && bRtpStart && ulPreferred == 0) {
            // Nothing recognised decides: the reading whose next frame start
            // confirms it. The length-prefixed one is decided first (its
            // length, 0x24xx, is the shorter), else it is '$'.
            Verdict e = framestarts::prefixedConfirmed(pcBuf, ulBuffered, m_ulBufSize, 0);
            if (e == Verdict::NeedMore) {
                return ERR_FAIL;
            }
            ulPreferred = e == Verdict::Yes ? 2 : 1;
        }
        if (m_objResync.startUnconfirmed()) {
            // Bytes a give-up kept: a frame start counts once the start
            // behind it confirms it.
            Verdict eDollar = bDollarStart
                                  ? framestarts::dollarConfirmed(pcBuf, ulBuffered, m_ulBufSize, 0)
                                  : Verdict::No;
            Verdict eRtp = bRtpStart ? framestarts::prefixedConfirmed(pcBuf, ulBuffered, m_ulBufSize, 0)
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
        bool bAgain = false;
        uint32_t ulResult;
        if (bDollarStart && !(bRtpStart && ulPreferred == 2)) {
            ulResult = parseFramed(1, readDollarLen(pcBuf), pcDst, pulLen, bReported, &bAgain);
        } else {
            bool bUndecided = false;
            if (skipOddChannelRtcp(bRtpStart, &bUndecided)) {
                continue;
            }
            if (bUndecided) {
                return ERR_FAIL;
            }
            if (bRtpStart) {
                ulResult = parseFramed(2, framestarts::be16(pcBuf), pcDst, pulLen, bReported, &bAgain);
            } else {
                m_ulStreamType = 3;
                if (!bReported) {
                    QW_LOG(QW_LOG_WARNING, ERR_FAIL, kMethod,
                           "[%s] %s receive error stream packet.[$ + 0]");
                }
                ulResult = ERR_FAIL;
                bAgain = runResync();
            }
        }
        if (!bAgain) {
            return ulResult;
        }
    }
}

// The '$' frame (ulType 1, a 4-byte header) or the length-prefixed RTP
// packet (2, a 2-byte header) at the buffer start, its length ulLen read.
// *pbAgain: the start moved without a delivery (a frame skipped, a
// resynchronisation), so parse again.
uint32_t CStreamParser::parseFramed(uint32_t ulType, uint32_t ulLen, uint8_t* pcDst, uint32_t* pulLen,
                                    bool bReported, bool* pbAgain) {
    if (m_ulStreamType != 0 && m_ulStreamType != ulType && !bReported) {
        QW_LOG(QW_LOG_ERROR, ERR_FAIL, kMethod,
               "[%s] [%s] Stream may have sth wrong with it, pre-recognize as [%u], and "
               "now is %u",
               m_ulStreamType, ulType);
    }
    m_ulStreamType = ulType;
    FrameCheck eCheck = takeFrame(pcDst, pulLen, ulType == 1 ? 4 : 2, ulLen, bReported);
    // A start whose length the framing can carry is that framing recognised
    // on the connection; a length it cannot carry recognises nothing (the
    // start is a framing error, and what re-detection trusts must not follow
    // from it).
    if (eCheck != FrameCheck::BadLength) {
        m_objResync.recognised((CStreamResync::Framing)ulType);
    }
    if (eCheck == FrameCheck::Delivered) {
        return ERR_OK;
    }
    *pbAgain = eCheck == FrameCheck::Skipped || (eCheck == FrameCheck::BadLength && runResync());
    return ERR_FAIL;
}

// RTCP on an odd interleaved channel, as RTSP servers send between media
// frames: skipped whole, so the media frames behind it survive. In a '$'
// stream this reading comes before the length-prefixed one. A run of such
// frames already buffered is skipped with one move of the bytes behind it.
// True when frames were skipped; *pbUndecided when the bytes that decide,
// or the rest of the frame, have not arrived.
bool CStreamParser::skipOddChannelRtcp(bool bRtpStart, bool* pbUndecided) {
    const uint8_t* pcBuf = m_pcStreamParserBuf;
    uint32_t ulBuffered = buffered();
    if (pcBuf[0] != kDollar || (pcBuf[1] & 1) == 0 ||
        !(m_ulStreamType == 1 || (m_ulStreamType == 0 && !bRtpStart))) {
        return false;
    }
    uint32_t ulMaxDollarLen = m_ulBufSize - 4;
    uint32_t ulFrame = oddChannelRtcpLen(pcBuf, ulBuffered, ulMaxDollarLen, pbUndecided);
    if (*pbUndecided || ulFrame == 0) {
        return false;
    }
    m_ulStreamType = 1;
    m_objResync.recognised(CStreamResync::Framing::Dollar);
    if (ulBuffered < ulFrame) {
        *pbUndecided = true;
        return false;
    }
    uint32_t ulSkip = ulFrame;
    bool bUndecided;
    while (ulBuffered - ulSkip > 4) {
        ulFrame = oddChannelRtcpLen(pcBuf + ulSkip, ulBuffered - ulSkip, ulMaxDollarLen, &bUndecided);
        if (ulFrame == 0 || ulBuffered - ulSkip < ulFrame) {
            break;
        }
        ulSkip += ulFrame;
    }
    removeFromStart(ulSkip);
    return true;
}

// Consumes the first ulCount bytes: the buffer start moves behind them (back
// to the block's start when nothing is left), and nothing is copied.
void CStreamParser::consume(uint32_t ulCount) {
    m_pcStreamParserBuf += ulCount;
    if (m_pcStreamParserBuf == m_pcEndAddr) {
        m_pcStreamParserBuf = m_pcParserBlock;
        m_pcEndAddr = m_pcParserBlock;
    }
    m_pcStartAddr = m_pcStreamParserBuf;
    m_ulFreeLen += ulCount;
}

// Consumes a frame or bytes the parser placed: a new start.
void CStreamParser::removeFromStart(uint32_t ulCount) {
    consume(ulCount);
    m_objResync.newStart();
}

// The framed start at the buffer start, its header ulHeadLen bytes ('$' 4,
// RFC 4571 2) and its length ulLen read: a length the framing cannot carry is
// a framing error for the resynchronisation; a complete frame is delivered,
// or, when the caller's capacity cannot hold it, consumed whole as a delivery
// would consume it. Its length is known and its bytes are all here, so
// nothing inside it is ever read as a frame start, whatever the mode.
CStreamParser::FrameCheck CStreamParser::takeFrame(uint8_t* pcDst, uint32_t* pulLen,
                                                   uint32_t ulHeadLen, uint32_t ulLen,
                                                   bool bReported) {
    // A frame with its header must fit the buffer with a byte to spare.
    bool bDollar = ulHeadLen == 4;
    if (ulLen >= m_ulBufSize - ulHeadLen || (!bDollar && ulLen < framestarts::kMinRtpLen)) {
        if (!bReported) {
            QW_LOG(QW_LOG_WARNING, ERR_FAIL, kMethod,
                   "[%s] [%s] The length of media stream packet is error [%u]", ulLen);
        }
        return FrameCheck::BadLength;
    }
    if (buffered() < ulHeadLen + ulLen) {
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
    QELM_memcpy(pcDst, m_pcStreamParserBuf + ulHeadLen, ulLen);
    *pulLen = ulLen;
    removeFromStart(ulHeadLen + ulLen);
    if (ulHeadLen + ulLen > m_ulReadLen) {
        m_ulReadLen = ulHeadLen + ulLen;
    }
    return FrameCheck::Delivered;
}

// Program stream: deliver as much as the caller's area holds; what does not
// fit stays at the buffer start, in order, for the next call.
uint32_t CStreamParser::passThrough(uint8_t* pcDst, uint32_t* pulLen) {
    uint32_t ulBuffered = buffered();
    uint32_t ulCount = ulBuffered < *pulLen ? ulBuffered : *pulLen;
    QELM_memcpy(pcDst, m_pcStreamParserBuf, ulCount);
    *pulLen = ulCount;
    removeFromStart(ulCount);
    return ERR_OK;
}

// The routines of the three modes, called on their own (the parser runs them
// through the mode in force). Without a buffer they log and change nothing.
bool CStreamParser::bufferValid(const char* pszMethod) {
    if (m_pcStreamParserBuf == nullptr || m_pcEndAddr == nullptr ||
        m_pcEndAddr < m_pcStreamParserBuf) {
        QW_LOG(QW_LOG_ERROR, ERR_INVALID_PARAM, pszMethod,
               "[%s] %s invalid address of m_pcStreamParserBuf m_pcEndAddr or length of data.");
        return false;
    }
    return true;
}

void CStreamParser::resetParserStreamBuf() {
    if (bufferValid("CTcpNetSource::resetParserStreamBuf")) {
        apply(m_objResync.scanDollar(view()));
    }
}

void CStreamParser::resetParserType() {
    if (bufferValid("CTcpNetSource::resetParserType")) {
        apply(m_objResync.redetect(view()));
    }
}

void CStreamParser::resetParserNo$StreamBuf() {
    if (bufferValid("CTcpNetSource::resetParserNo$StreamBuf")) {
        apply(m_objResync.scanSsrc(view()));
    }
}
