// CStreamParser: the parse buffer of one source and the framing parser that
// cuts media packets out of it, with the resynchroniser it hands framing
// errors to. It runs without a socket: a receive lands at receiveAt() and is
// counted with received(); parse() then gives one packet or nothing.
//
// State and its lifetime:
//   per object   the stream type seen last and a program stream's
//                pass-through (a reopen keeps them, as hosts expect), the
//                largest frame seen (m_ulReadLen, until the source is closed).
//   per buffer   the bytes buffered; the buffer is allocated by an open and
//                freed by a close.
//   per connection  everything the resynchroniser holds (stream_resync.h):
//                newConnection() clears it with the bytes left.
#ifndef QW_STREAM_PARSER_H
#define QW_STREAM_PARSER_H

#include <cstdint>

#include "stream_resync.h"

class CStreamParser {
public:
    static constexpr uint32_t kDefaultBufSize = framestarts::kBufSize;  // 0xFFF8
    static constexpr uint32_t kMinBufSize = 32;
    static constexpr uint32_t kDefaultReadLen = 1320;

    // ulBufSize: the parse buffer's size, kMinBufSize to kDefaultBufSize (a
    // frame must fit it: at most ulBufSize - 1 bytes with its header).
    explicit CStreamParser(uint32_t ulPortID, uint32_t ulBufSize = kDefaultBufSize);
    ~CStreamParser();
    CStreamParser(const CStreamParser&) = delete;
    CStreamParser& operator=(const CStreamParser&) = delete;

    // The parse buffer: allocated once (false: out of memory), freed by
    // release(), which also ends the connection's parse state.
    bool allocate();
    void release();
    bool allocated() const { return m_pcParserBlock != nullptr; }

    // One media packet into pcDst (*pulLen: its capacity, then the packet's
    // length): ERR_OK, or ERR_FAIL when the bytes buffered hold none.
    uint32_t parserStreamData(uint8_t* pcDst, uint32_t* pulLen);

    // A receive: the room it may fill (the buffered bytes are moved to the
    // block's start first when frames were consumed from it), where it
    // lands, and how many bytes it brought.
    uint32_t receiveRoom();
    uint8_t* receiveAt() const { return m_pcEndAddr; }
    void received(uint32_t ulCount);

    // A new connection: the bytes left from the old one and what it taught
    // the parser are dropped.
    void newConnection();

    // In pass-through a receive takes at most readLen() bytes, so that a
    // host capacity of readLen() + 4 is always enough.
    bool passingThrough() const { return m_bPsStream == 1 && m_ulStreamType == 3; }
    uint32_t readLen() const { return m_ulReadLen; }
    void resetReadLen() { m_ulReadLen = kDefaultReadLen; }
    uint32_t bufSize() const { return m_ulBufSize; }
    // The bytes buffered and not yet consumed (0 without a buffer).
    uint32_t buffered() const {
        return m_pcStreamParserBuf != nullptr ? (uint32_t)(m_pcEndAddr - m_pcStreamParserBuf) : 0;
    }

    // The routines of the three modes on the bytes buffered, as the tests and
    // the fuzz targets call them.
    void resetParserStreamBuf();
    void resetParserType();
    void resetParserNo$StreamBuf();

private:
    friend class CTcpNetSourceTestPeer;

    uint32_t parseAtStart(uint8_t* pcDst, uint32_t* pulLen);
    uint32_t parseFramed(uint32_t ulType, uint32_t ulLen, uint8_t* pcDst, uint32_t* pulLen,
                         bool bReported, bool* pbAgain);
    bool skipOddChannelRtcp(bool bRtpStart, bool* pbUndecided);
    enum class FrameCheck { Delivered, Incomplete, Skipped, BadLength };

    FrameCheck takeFrame(uint8_t* pcDst, uint32_t* pulLen, uint32_t ulHeadLen, uint32_t ulLen,
                         bool bReported);
    uint32_t passThrough(uint8_t* pcDst, uint32_t* pulLen);
    bool apply(ResyncOutcome o);
    bool runResync();
    void giveUpFullBuffer();
    void removeFromStart(uint32_t ulCount);
    void consume(uint32_t ulCount);
    void emptyParserBuf();
    void compactParserBuf();
    ByteView view() const;
    bool bufferValid(const char* pszMethod);

    uint32_t m_ulPortID;
    uint32_t m_ulBufSize;
    // The parse buffer block, and in it the oldest unconsumed byte, where
    // every frame is parsed: delivered frames are consumed by moving that
    // start on, and the bytes are moved to the block's start only when a
    // receive needs the room (compactParserBuf).
    uint8_t* m_pcParserBlock = nullptr;
    uint8_t* m_pcStreamParserBuf = nullptr;
    uint8_t* m_pcStartAddr = nullptr;
    uint8_t* m_pcEndAddr = nullptr;
    uint32_t m_ulFreeLen = 0;
    uint32_t m_ulReadLen = kDefaultReadLen;
    uint32_t m_bPsStream = 0;
    uint32_t m_ulStreamType = 0;
    CStreamResync m_objResync;
};

#endif
