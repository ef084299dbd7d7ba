// Test-only access to the internals of CTcpNetSource and CTcpConnectObj, for
// the unit tests that link the source and connection code directly. Feeding
// the parse buffer here does what the read path does with a receive.
#ifndef QW_TEST_SOURCE_TEST_PEER_H
#define QW_TEST_SOURCE_TEST_PEER_H

#include <cstring>

#include "qw_tcp_source.h"
#include "tcp_connect_obj.h"

class CTcpConnectObjTestPeer {
public:
    explicit CTcpConnectObjTestPeer(CTcpConnectObj& obj) : m_obj(obj) {}
    QELM_SOCKET socket() const { return m_obj.m_hSocket; }
    QELM_SOCKET recvSocket() const { return m_obj.m_hRecvSocket; }
    uint32_t connectType() const { return m_obj.m_ulConnectType; }
    uint32_t connected() const { return m_obj.m_bConnected; }
    uint32_t connectTimes() const { return m_obj.m_ulConnectTimes; }
    uint32_t maxConnectTimes() const { return m_obj.m_ulMaxConnectTimes; }
    uint32_t maxRecvFailTimes() const { return m_obj.m_ulMaxRecvFailTimes; }
    uint32_t recvFailTimes() const { return m_obj.m_ulRecvFailTimes; }
    void setRecvFailTimes(uint32_t n) { m_obj.m_ulRecvFailTimes = n; }
    const std::string& localIP() const { return m_obj.m_strLocalIP; }
    const std::string& remoteIP() const { return m_obj.m_strRemoteIP; }
    uint16_t localPort() const { return m_obj.m_usLocalPort; }
    uint16_t remotePort() const { return m_obj.m_usRemotePort; }
    const QELM_sockaddr_in& remoteAddr() const { return m_obj.m_stRemoteAddr; }
    const QELM_sockaddr_in& localAddr() const { return m_obj.m_stLocalAddr; }

private:
    CTcpConnectObj& m_obj;
};

class CTcpNetSourceTestPeer {
public:
    explicit CTcpNetSourceTestPeer(CTcpNetSource& src) : m_src(src) {}

    // Parse buffer and recognition state.
    CStreamParser& parser() { return m_src.m_objParser; }
    // The buffer start: the oldest unconsumed byte.
    uint8_t* bufStart() const { return p().m_pcStreamParserBuf; }
    uint8_t* blockStart() const { return p().m_pcParserBlock; }
    uint8_t* startAddr() const { return p().m_pcStartAddr; }
    uint8_t* endAddr() const { return p().m_pcEndAddr; }
    uint32_t buffered() const {
        return p().m_pcStreamParserBuf ? (uint32_t)(p().m_pcEndAddr - p().m_pcStreamParserBuf) : 0;
    }
    uint32_t freeLen() const { return p().m_ulFreeLen; }
    uint32_t readLen() const { return p().m_ulReadLen; }
    uint32_t streamType() const { return p().m_ulStreamType; }
    uint32_t psStream() const { return p().m_bPsStream; }
    uint32_t resyncMode() const { return (uint32_t)p().m_objResync.mode(); }
    uint32_t lockedSsrc() const { return p().m_objResync.lockedSsrc(); }
    void setStreamType(uint32_t v) { p().m_ulStreamType = v; }
    void setResyncMode(uint32_t v) { p().m_objResync.setMode((CStreamResync::Mode)v); }
    void setLockedSsrc(uint32_t v) { p().m_objResync.setLockedSsrc(v); }

    // Allocates the parse buffer as openDestSource does, without a socket.
    bool allocParserBuf() { return p().allocate(); }
    // Appends bytes at the end of the buffered data through the read path's
    // own receive steps; returns how many fitted.
    uint32_t feed(const uint8_t* pc, uint32_t n) {
        if (p().receiveAt() == nullptr || n == 0) return 0;
        uint32_t ulRoom = p().receiveRoom();
        if (n > ulRoom) n = ulRoom;
        std::memcpy(p().receiveAt(), pc, n);
        p().received(n);
        return n;
    }
    uint32_t parse(uint8_t* pcDst, uint32_t* pulLen) { return p().parserStreamData(pcDst, pulLen); }
    void resetParserStreamBuf() { p().resetParserStreamBuf(); }
    void resetParserType() { p().resetParserType(); }
    void resetParserNoDollarStreamBuf() { p().resetParserNo$StreamBuf(); }

    // Lifecycle and configuration.
    uint32_t opened() const { return m_src.m_bOpened; }
    uint32_t protocolType() const { return m_src.m_ulProtocolType; }
    const std::string& localIP() const { return m_src.m_strLocalIP; }
    const std::string& remoteIP() const { return m_src.m_strRemoteIP; }
    uint16_t localPort() const { return m_src.m_usLocalPort; }
    uint16_t remotePort() const { return m_src.m_usRemotePort; }
    uint8_t* sendBuf() const { return m_src.m_pcSendBuf; }
    uint32_t sendLen() const { return m_src.m_ulSendLen; }
    uint32_t firstPacket() const { return m_src.m_bFirstPacket; }
    const tagNatInfo& natInfo() const { return m_src.m_stNatInfo; }
    CTcpConnectObj& connection() { return m_src.m_objTcpConnect; }

    // Bit rate.
    void updateBitRate(uint32_t n) { m_src.updateBitRate(n); }
    uint64_t recvBytes() const { return m_src.m_ulRecvBytes.load(); }
    uint32_t recvCount() const { return m_src.m_ulRecvCount.load(); }
    uint32_t bitRate() const { return m_src.m_ulBitRate; }
    long long rateStartTime() const { return m_src.m_llRateStartTime; }
    void setRateStartTime(long long t) { m_src.m_llRateStartTime = t; }
    // The lock of the calls that change the source (read, send, open, close,
    // setters).
    ACE_Thread_Mutex& callLock() { return m_src.m_objCallLock; }

private:
    CStreamParser& p() const { return m_src.m_objParser; }
    CTcpNetSource& m_src;
};

#endif
