// CTcpNetSource: the source filter of one player port. It receives one media
// stream over one TCP connection, cuts it into packets ('$'-interleaved
// frames, RFC 4571 length-prefixed RTP, or a raw MPEG program stream passed
// through), resynchronises after framing errors, sends payloads and a NAT
// probe back to the peer, and measures the receive bit rate.
#ifndef QW_TCP_SOURCE_H
#define QW_TCP_SOURCE_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <ace/Thread_Mutex.h>

#include "qw_tcp_source/source_filter.h"
#include "stream_parser.h"
#include "tcp_connect_obj.h"

// NAT settings: with mode 1 a probe carrying the code goes to the peer each
// time the connection comes up. The code need not end in a zero byte.
struct tagNatInfo {
    char m_szNatCode[16];
    uint32_t m_ulNatMode;
};

class CTcpNetSource : public CISourceFilter, public CIGetSourceInfo, public CISourceNat {
public:
    static constexpr uint32_t kParserBufSize = CStreamParser::kDefaultBufSize;  // a frame is at most 65527
    static constexpr uint32_t kDefaultReadLen = CStreamParser::kDefaultReadLen;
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
    void sendNatProbe();
    uint32_t sendFrame(const uint8_t* pcData, uint32_t ulLen);
    void updateBitRate(uint32_t ulReceived);
    void computeBitRate(long long llNow);

    uint32_t m_ulPortID;
    std::string m_strName;
    uint32_t m_ulProtocolType;
    std::string m_strLocalIP;
    uint16_t m_usLocalPort;
    std::string m_strRemoteIP;
    uint16_t m_usRemotePort;
    // The parse buffer, the framing parser and its resynchronisation.
    CStreamParser m_objParser;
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
    // 1 once a connection has come up in this open cycle: the next one is a
    // reconnect, and the bytes left from the old connection are dropped.
    uint32_t m_bWasConnected;
    // Serialises the calls that change the source (read, send, open, close,
    // the setters): a host that overlaps them by mistake gets them one after
    // the other instead of a corrupted buffer. A correct host, one thread per
    // source, never finds it taken. getBitRate does not take it, so a rate
    // poll never waits for a read's poll.
    ACE_Thread_Mutex m_objCallLock;
};

// The host reaches every interface through the object's address.
static_assert(sizeof(tagNatInfo) == 20, "NAT record: 16 code bytes and the mode");

#endif
