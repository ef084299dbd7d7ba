// CTcpNetSource: the source filter of one player port. It receives one media
// stream over one TCP connection, cuts it into packets ('$'-interleaved
// frames, RFC 4571 length-prefixed RTP, or a raw MPEG program stream passed
// through), resynchronises after framing errors, sends payloads and a NAT
// probe back to the peer, and measures the receive bit rate.
#ifndef QW_TCP_SOURCE_H
#define QW_TCP_SOURCE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <ace/Thread_Mutex.h>

#include "frame_starts.h"
#include "qw_tcp_source/source_filter.h"
#include "tcp_connect_obj.h"

// NAT settings: with mode 1 a probe carrying the code goes to the peer each
// time the connection comes up. The code need not end in a zero byte.
struct tagNatInfo {
    char m_szNatCode[16];
    uint32_t m_ulNatMode;
};

class CTcpNetSource : public CISourceFilter, public CIGetSourceInfo, public CISourceNat {
public:
    static constexpr uint32_t kParserBufSize = 65528;  // 0xFFF8: a frame is at most 65527
    static constexpr uint32_t kDefaultReadLen = 1320;
    static constexpr uint32_t kSendBufSize = 1504;     // 1500 payload + the '$' header
    static constexpr uint32_t kMaxSendPayload = 1500;

    CTcpNetSource(uint32_t ulPortID, const std::string& strName);
    ~CTcpNetSource() override;
    CTcpNetSource(const CTcpNetSource&) = delete;
    CTcpNetSource& operator=(const CTcpNetSource&) = delete;

    // CISourceFilter
    uint32_t initSource(uint32_t ulProtocolType) override;
    void closeDestSource() override;
    void setLocalAddr(const std::string& strLocalIP, uint16_t usLocalPort) override;
    void setRemoteAddr(const std::string& strRemoteIP, uint16_t usRemotePort) override;
    void setReconnectParam(uint32_t ulMaxRecvFailTimes, uint32_t ulMaxConnectTimes) override;
    uint32_t openDestSource() override;
    uint32_t readDataPacket(CMediaPacket* pstPacket) override;
    uint32_t sendDataPacket(const uint8_t* pcData, uint32_t ulLen, int32_t lParam) override;
    std::string getFilterName() override;

    // CIGetSourceInfo
    uint32_t getBitRate(uint32_t* pulBitRate) override;

    // CISourceNat
    void setNatInfo(uint32_t ulNatMode, const std::string& strNatCode) override;

private:
    friend class CTcpNetSourceTestPeer;

    void releaseSourceRes();
    uint32_t parserStreamData(uint8_t* pcDst, uint32_t* pulLen);
    uint32_t parseAtStart(uint8_t* pcDst, uint32_t* pulLen);
    enum class FrameCheck { Delivered, Incomplete, Skipped, BadLength };
    FrameCheck takeFrame(uint8_t* pcDst, uint32_t* pulLen, uint32_t ulHeadLen, uint32_t ulLen,
                         bool bReported);
    uint32_t deliverFrame(uint8_t* pcDst, uint32_t* pulLen, uint32_t ulHeadLen, uint32_t ulLen);
    uint32_t passThrough(uint8_t* pcDst, uint32_t* pulLen);
    void removeFromStart(uint32_t ulCount);
    bool runResync();
    void resetConnectionParse();
    void resetRedetection();
    bool packClaimed(uint32_t ulPackAt, uint32_t ulBuffered, bool* pbPending);
    void decidePending(uint32_t ulAt);
    uint32_t scanCandidates(uint32_t ulAt, uint32_t ulScanEnd, class CandidateFinder& objFinder);
    bool reachedByChain(uint32_t ulAt, uint32_t ulPackAt, framestarts::FrameEnds& stEnds) const;
    framestarts::Verdict claimVerdict(uint32_t k, uint32_t ulPackAt, uint32_t ulBuffered, uint32_t* pulNeed);
    bool countCandidate(uint32_t ulOffset, bool bRtp);
    bool continuesVotedChain(uint32_t ulOffset) const;
    void addPending(uint32_t ulEntry, uint32_t ulNeed);
    struct PendingCandidate;
    static bool laterDecided(const PendingCandidate& a, const PendingCandidate& b);
    void resetParserStreamBuf();
    void resetParserType();
    void resetParserNo$StreamBuf();
    bool resyncStateValid(const char* pszMethod);
    void keepTailForNextScan(uint32_t ulOffset);
    void restartRecovery();
    void holdStart(uint32_t ulScanFrom);
    void giveUpFullBuffer();
    uint32_t preferredFraming() const;
    void emptyParserBuf();
    void emptyScannedBuf();
    void compactParserBuf();
    uint32_t receiveRoom();
    void sendNatProbe();
    uint32_t sendFrame(const uint8_t* pcData, uint32_t ulLen);
    void updateBitRate(uint32_t ulReceived);
    void computeBitRate(long long llNow);

    // The recovery chosen (2 re-detection, 1 the '$' scan, 3 the scan for
    // the locked SSRC) and that SSRC: per connection, as is everything
    // resetConnectionParse clears.
    uint32_t m_ulLockedSsrc;
    uint32_t m_ulResyncMode;
    uint32_t m_ulPortID;
    std::string m_strName;
    uint32_t m_ulProtocolType;
    std::string m_strLocalIP;
    uint16_t m_usLocalPort;
    std::string m_strRemoteIP;
    uint16_t m_usRemotePort;
    // The parse buffer block, and in it the oldest unconsumed byte, where
    // every frame is parsed: delivered frames are consumed by moving that
    // start on, and the bytes are moved to the block's start only when a
    // receive needs the room (compactParserBuf).
    uint8_t* m_pcParserBlock = nullptr;
    uint8_t* m_pcStreamParserBuf;
    uint8_t* m_pcStartAddr;
    uint8_t* m_pcEndAddr;
    uint32_t m_ulFreeLen;
    uint32_t m_ulReadLen;
    CTcpConnectObj m_objTcpConnect;
    uint32_t m_bOpened;
    ACE_Thread_Mutex m_objRateLock;
    // Added to by the read path without the lock, reset by getBitRate under
    // it: atomic. Bytes count in 64 bits so that a fast stream cannot wrap.
    std::atomic<uint64_t> m_ulRecvBytes;
    uint32_t m_ulBitRate;
    std::atomic<uint32_t> m_ulRecvCount;
    long long m_llRateStartTime;
    uint8_t* m_pcSendBuf;
    uint32_t m_ulSendLen;
    uint32_t m_bFirstPacket;
    tagNatInfo m_stNatInfo;
    uint32_t m_bPsStream;
    uint32_t m_ulStreamType;
    // 1 once a connection has come up in this open cycle: the next one is a
    // reconnect, and the bytes left from the old connection are dropped.
    uint32_t m_bWasConnected;
    // Serialises the calls that change the source (read, send, open, close,
    // the setters): a host that overlaps them by mistake gets them one after
    // the other instead of a corrupted buffer. A correct host, one thread per
    // source, never finds it taken. getBitRate does not take it, so a rate
    // poll never waits for a read's poll.
    ACE_Thread_Mutex m_objCallLock;
    // Resynchronisation held at the buffer start: the bytes buffered when the
    // start was last scanned and kept without a frame cut there (0: the start
    // is fresh), and the first offset the next scan examines (1: the start
    // was rejected and reported; 0: the start is a frame start cut by the end
    // of a receive, not yet examined in full).
    uint32_t m_ulResyncHeldLen = 0;
    uint32_t m_ulResyncScanFrom = 1;
    // The framing recognised last on this connection (1 '$', 2
    // length-prefixed, 0 none yet).
    uint32_t m_ulLastFraming = 0;
    // 1 while the bytes at the buffer start are what a full buffer given up
    // kept: a frame start there counts once the start behind it confirms it.
    uint32_t m_bStartUnconfirmed = 0;
    // 1 while the bytes at the buffer start continue bytes a scan of mode 1
    // or 3 discarded: that scan examines them from offset 0, and they are no
    // frame start of their own until it finds one.
    uint32_t m_bScanContinues = 0;
    // Re-detection resumes where its last run stopped: the next offset to
    // examine, the bytes that offset needs before the scan can go on (0:
    // none yet), the votes counted so far, and the bytes a pack header's
    // decision waits for (0: none).
    uint32_t m_ulRedetectFrom = 1;
    uint32_t m_ulScanNeed = 0;
    uint32_t m_ulPackWaitFor = 0;
    // Once a framing was recognised, the end of the last RTP packet whose
    // start re-detection counted: an RTP header read inside it votes only
    // once the start behind it confirms it, or where the last packet counted
    // of its SSRC ends.
    uint32_t m_ulVotedTo = 0;
    // Per SSRC: the votes counted, and where the last packet counted ends.
    struct SsrcVotes {
        uint16_t usVotes;
        uint32_t ulEnd;
    };
    std::map<uint32_t, SsrcVotes> m_mapVotes;
    // Candidates the scan has passed whose confirmation has not arrived yet:
    // offset, with kPendingRtp set for the length-prefixed reading, and the
    // bytes buffered that decide the next step. A heap, nearest decision
    // first; none is ever dropped (at most one per reading and buffered
    // offset), so which candidates decide does not depend on where receives
    // end.
    static constexpr uint32_t kPendingRtp = 0x10000;
    struct PendingCandidate {
        uint32_t ulNeed;
        uint32_t ulEntry;
    };
    std::vector<PendingCandidate> m_vecPending;
    // The pack header re-detection is deciding (0: none), the frames before
    // it still undecided whether they hold it (a heap as above, the entry
    // their offset), and where the frames before it end.
    uint32_t m_ulPackClaimAt = 0;
    std::vector<PendingCandidate> m_vecPackClaims;
    framestarts::FrameEnds m_stEnds;
};

// The host reaches every interface through the object's address.
static_assert(sizeof(tagNatInfo) == 20, "NAT record: 16 code bytes and the mode");

#endif
