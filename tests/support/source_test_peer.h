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
    // The buffer start: the oldest unconsumed byte.
    uint8_t* bufStart() const { return m_src.m_pcStreamParserBuf; }
    uint8_t* blockStart() const { return m_src.m_pcParserBlock; }
    uint8_t* startAddr() const { return m_src.m_pcStartAddr; }
    uint8_t* endAddr() const { return m_src.m_pcEndAddr; }
    uint32_t buffered() const {
        return m_src.m_pcStreamParserBuf ? (uint32_t)(m_src.m_pcEndAddr - m_src.m_pcStreamParserBuf) : 0;
    }
    uint32_t freeLen() const { return m_src.m_ulFreeLen; }
    uint32_t readLen() const { return m_src.m_ulReadLen; }
    uint32_t streamType() const { return m_src.m_ulStreamType; }
    uint32_t psStream() const { return m_src.m_bPsStream; }
    uint32_t resyncMode() const { return m_src.m_ulResyncMode; }
    uint32_t lockedSsrc() const { return m_src.m_ulLockedSsrc; }
    void setStreamType(uint32_t v) { m_src.m_ulStreamType = v; }
    void setResyncMode(uint32_t v) { m_src.m_ulResyncMode = v; }
    void setLockedSsrc(uint32_t v) { m_src.m_ulLockedSsrc = v; }

    // Allocates the parse buffer as openDestSource does, without a socket.
    bool allocParserBuf() {
        if (m_src.m_pcParserBlock == nullptr) {
            m_src.m_pcParserBlock = static_cast<uint8_t*>(
                QELM_malloc(QW_LOG_MODULE_TCP_SOURCE, CTcpNetSource::kParserBufSize));
            if (m_src.m_pcParserBlock == nullptr) return false;
            m_src.m_pcStreamParserBuf = m_src.m_pcParserBlock;
            m_src.m_pcStartAddr = m_src.m_pcEndAddr = m_src.m_pcStreamParserBuf;
            m_src.m_ulFreeLen = CTcpNetSource::kParserBufSize;
        }
        return true;
    }
    // Appends bytes at the end of the buffered data, as a receive does;
    // returns how many fitted.
    uint32_t feed(const uint8_t* p, uint32_t n) {
        if (m_src.m_pcEndAddr == nullptr || n == 0) return 0;
        if (n > m_src.m_ulFreeLen) n = m_src.m_ulFreeLen;
        if (n > (uint32_t)(m_src.m_pcParserBlock + CTcpNetSource::kParserBufSize - m_src.m_pcEndAddr)) {
            m_src.compactParserBuf();  // as the read path makes room
        }
        std::memcpy(m_src.m_pcEndAddr, p, n);
        m_src.m_pcEndAddr += n;
        m_src.m_ulFreeLen -= n;
        return n;
    }
    uint32_t parse(uint8_t* pcDst, uint32_t* pulLen) { return m_src.parserStreamData(pcDst, pulLen); }
    void resetParserStreamBuf() { m_src.resetParserStreamBuf(); }
    void resetParserType() { m_src.resetParserType(); }
    void resetParserNoDollarStreamBuf() { m_src.resetParserNo$StreamBuf(); }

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
    CTcpNetSource& m_src;
};

#endif
