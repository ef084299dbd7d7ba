// CTcpNetSource construction, configuration, open, close and destruction.
#include "qw_tcp_source.h"

#include <ace/Guard_T.h>

#include "port_id_prefix.h"
#include "qw_time.h"

namespace {
const char* const kLogFile = "qw_tcp_source";
// sizeof on the member is evaluated at compile time without an object, so this length follows the
// field, 16 bytes, if its size is changed.
constexpr uint32_t kNatCodeLen = sizeof(tagNatInfo::m_szNatCode);
}  // namespace

// Construction acquires neither the parse buffer nor a socket; openDestSource does that. Protocol
// type 0 is neither of the accepted types, so an open before initSource is refused.
CTcpNetSource::CTcpNetSource(uint32_t ulPortID, const std::string& strName)
    : m_ulPortID(ulPortID),
      m_strName(strName),
      m_ulProtocolType(0),
      m_usLocalPort(0),
      m_usRemotePort(0),
      m_objParser(ulPortID),
      m_objTcpConnect(ulPortID),
      m_bOpened(0),
      m_ulRecvBytes(0),
      m_ulBitRate(0),
      m_ulRecvCount(0),
      m_llRateStartTime(0),
      m_pcSendBuf(nullptr),
      m_ulSendLen(0),
      m_bFirstPacket(1),
      m_bWasConnected(0) {
    // The record has no constructor of its own. Mode 0 keeps the read path from sending a probe
    // until setNatInfo selects mode 1.
    QELM_memzero(&m_stNatInfo, sizeof m_stNatInfo);
}

// Runs without m_objCallLock, so no other call on the object may be in progress. After a
// closeDestSource the release finds nothing left to free or close.
CTcpNetSource::~CTcpNetSource() {
    // A destructor is noexcept by default: an exception leaving it would end the process. Logging
    // may throw too, hence the inner try.
    try {
        releaseSourceRes();
    } catch (...) {
        try {
            QW_LOG(QW_LOG_ERROR, ERR_EXCEPTION_CAUGHT, "CTcpNetSource::~CTcpNetSource",
                   "[%s] %s caught an exception when release tcp net source object!");
        } catch (...) {
        }
    }
}

// Only records the type; the role takes effect at the next openDestSource. A rejected type leaves
// the previous one in force.
uint32_t CTcpNetSource::initSource(uint32_t ulProtocolType) {
    ACE_Guard<ACE_Thread_Mutex> objGuard(m_objCallLock);
    if (!objGuard.locked()) {
        return ERR_FAIL;
    }
    if (ulProtocolType == PROTOCOL_TCP_CLIENT || ulProtocolType == PROTOCOL_TCP_SERVER) {
        m_ulProtocolType = ulProtocolType;
        return ERR_OK;
    }
    QW_LOG(QW_LOG_ERROR, ERR_INVALID_PROTOCOL, "CTcpNetSource::initSource",
           "[%s] %s Invalid protocol type %d.", (int)ulProtocolType);
    return ERR_INVALID_PROTOCOL;
}

void CTcpNetSource::setLocalAddr(const std::string& strLocalIP, uint16_t usLocalPort) {
    ACE_Guard<ACE_Thread_Mutex> objGuard(m_objCallLock);
    if (!objGuard.locked()) {
        return;
    }
    m_strLocalIP.assign(strLocalIP.c_str());  // up to the first NUL
    m_usLocalPort = usLocalPort;
}

void CTcpNetSource::setRemoteAddr(const std::string& strRemoteIP, uint16_t usRemotePort) {
    ACE_Guard<ACE_Thread_Mutex> objGuard(m_objCallLock);
    if (!objGuard.locked()) {
        return;
    }
    m_strRemoteIP.assign(strRemoteIP.c_str());
    m_usRemotePort = usRemotePort;
}

// The settings are read each time a connection comes up, so a change applies from the next
// connection. They survive closeDestSource.
void CTcpNetSource::setNatInfo(uint32_t ulNatMode, const std::string& strNatCode) {
    ACE_Guard<ACE_Thread_Mutex> objGuard(m_objCallLock);
    if (!objGuard.locked()) {
        return;
    }
    m_stNatInfo.m_ulNatMode = ulNatMode;
    // A code of 16 or more characters fills the field without a terminator.
    QELM_strncpy(m_stNatInfo.m_szNatCode, strNatCode.c_str(), kNatCodeLen);
}

void CTcpNetSource::setReconnectParam(uint32_t ulMaxRecvFailTimes, uint32_t ulMaxConnectTimes) {
    ACE_Guard<ACE_Thread_Mutex> objGuard(m_objCallLock);
    if (!objGuard.locked()) {
        return;
    }
    m_objTcpConnect.setReconnectParam(ulMaxRecvFailTimes, ulMaxConnectTimes);
}

std::string CTcpNetSource::getFilterName() { return m_strName; }

// Needs initSource and the addresses set beforehand, again after every close, because closing
// clears them. When socket creation fails the source stays marked closed, while the parse buffer
// is kept until the release.
uint32_t CTcpNetSource::openDestSource() {
    ACE_Guard<ACE_Thread_Mutex> objGuard(m_objCallLock);
    if (!objGuard.locked()) {
        return ERR_OPEN_SOURCE_FAIL;
    }
    if (!m_objParser.allocate()) {
        // Fetched before logging, which could itself overwrite the system error.
        int32_t lError = QELM_getlasterr();
        QW_LOG(QW_LOG_ERROR, ERR_NO_MEMORY, "CTcpNetSource::openDestSource",
               "[%s] %s Failed to malloc memory, system error is %d", lError);
        return ERR_NO_MEMORY;
    }

    // Opening an open source sets it up again: drop the sockets it holds
    // first, so that none leaks. The buffered bytes stay.
    if (m_bOpened != 0) {
        m_objTcpConnect.closeSocket();
        // Cleared before the new socket is attempted, so a failure below cannot leave the release
        // closing sockets that are already gone.
        m_bOpened = 0;
    }

    uint32_t ulResult;
    if (m_ulProtocolType == PROTOCOL_TCP_CLIENT) {
        ulResult = m_objTcpConnect.createClientSocket(m_strLocalIP, m_usLocalPort, m_strRemoteIP,
                                                      m_usRemotePort);
        if (ulResult != ERR_OK) {
            QW_LOG(QW_LOG_ERROR, ulResult, "CTcpNetSource::openDestSource",
                   "[%s] %s failed to create tcp client socket.");
            // The specific cause goes to the log only; the host gets one code for either role.
            return ERR_OPEN_SOURCE_FAIL;
        }
    } else if (m_ulProtocolType == PROTOCOL_TCP_SERVER) {
        ulResult = m_objTcpConnect.createServerSocket(m_strLocalIP, m_usLocalPort, m_strRemoteIP,
                                                      m_usRemotePort);
        if (ulResult != ERR_OK) {
            QW_LOG(QW_LOG_ERROR, ulResult, "CTcpNetSource::openDestSource",
                   "[%s] %s failed to create tcp server socket.");
            return ERR_OPEN_SOURCE_FAIL;
        }
    } else {
        QW_LOG(QW_LOG_WARNING, ERR_INVALID_PROTOCOL, "CTcpNetSource::openDestSource",
               "[%s] %s Invalid protocol type %d.", (int)m_ulProtocolType);
        return ERR_INVALID_PROTOCOL;
    }

    m_bOpened = 1;
    // The first connection of this cycle is then not taken for a reconnect, and readDataPacket
    // keeps the bytes still buffered.
    m_bWasConnected = 0;
    long long llNow = CQWTime::getCurrentTime();
    {
        // getBitRate may be reading the interval's start on another thread.
        ACE_Guard<ACE_Thread_Mutex> objRateGuard(m_objRateLock);
        // The rate divides by the time since this start: 250000 bytes after 2000 ms give 250000 *
        // 100 / 2000 * 80 = 1000000 bits per second. Left at 0, the divisor would be the whole
        // clock value.
        m_llRateStartTime = llNow;
    }
    return ERR_OK;
}

void CTcpNetSource::closeDestSource() {
    ACE_Guard<ACE_Thread_Mutex> objGuard(m_objCallLock);
    if (!objGuard.locked()) {
        return;
    }
    releaseSourceRes();
}

// The caller holds m_objCallLock or is the destructor. Repeating it is harmless, as the pointer
// and the open flag are cleared once handled. Name, NAT settings and m_bFirstPacket are kept, so
// the first-packet log record appears once per object, not per open.
void CTcpNetSource::releaseSourceRes() {
    m_objParser.release();  // and with it what the connection taught the parser
    if (m_pcSendBuf != nullptr) {
        QELM_free(&m_pcSendBuf);
        m_pcSendBuf = nullptr;
        m_ulSendLen = 0;
    }
    if (m_bOpened == 1) {
        // By the role the connection was set up in, whatever type is in force
        // now: a changed type can neither close one socket twice nor lose the
        // data socket.
        m_objTcpConnect.closeSocket();
        m_bOpened = 0;
    }
    m_ulProtocolType = 0;
    m_strLocalIP.clear();
    m_strRemoteIP.clear();
    m_usLocalPort = 0;
    m_usRemotePort = 0;
    // readDataPacket caps pass-through receives at this length, so a value from this session must
    // not carry over into the next.
    m_objParser.resetReadLen();
    // Under the rate lock: getBitRate may be computing on another thread.
    ACE_Guard<ACE_Thread_Mutex> objRateGuard(m_objRateLock);
    // With the byte count at 0, a getBitRate after closing reports 0, whether or not it
    // recomputes. The interval start is left for the next open to set.
    m_ulRecvBytes.store(0, std::memory_order_relaxed);
    m_ulBitRate = 0;
    m_ulRecvCount.store(0, std::memory_order_relaxed);
}
