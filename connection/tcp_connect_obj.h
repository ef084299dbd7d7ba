// One TCP connection of a source object, in the client or the server role.
//
// Setup only creates and prepares the socket (client: created, configured,
// bound; server: bound and listening). The connection itself is made lazily
// by recvDataPkt, one connect or accept attempt per call, counted against an
// attempt budget; a limit of consecutive failed receives starts a reconnect.
#ifndef QW_TCP_CONNECT_OBJ_H
#define QW_TCP_CONNECT_OBJ_H

#include <cstdint>
#include <string>

#include "qelm.h"

class CTcpConnectObj {
public:
    // TCP keepalive of every data connection: a peer that vanished without a
    // FIN or a reset (power lost, cable pulled, a NAT box that forgot the
    // flow) fails the connection after about idle + interval * probes
    // seconds of silence, 16 s; a live peer's system answers the probes.
    static constexpr int32_t kKeepAliveIdleSec = 10;
    static constexpr int32_t kKeepAliveIntervalSec = 2;
    static constexpr int32_t kKeepAliveProbes = 3;

    explicit CTcpConnectObj(uint32_t ulPortID);
    ~CTcpConnectObj();
    CTcpConnectObj(const CTcpConnectObj&) = delete;
    CTcpConnectObj& operator=(const CTcpConnectObj&) = delete;

    uint32_t createClientSocket(const std::string& strLocalIP, uint16_t usLocalPort,
                                const std::string& strRemoteIP, uint16_t usRemotePort);
    uint32_t createServerSocket(const std::string& strLocalIP, uint16_t usLocalPort,
                                const std::string& strRemoteIP, uint16_t usRemotePort);
    void closeClientSocket();
    void closeServerSocket();
    // Closes by the role the connection was set up in.
    void closeSocket();
    void setReconnectParam(uint32_t ulMaxRecvFailTimes, uint32_t ulMaxConnectTimes);

    // At most one chunk, or one connect/accept attempt while not connected.
    uint32_t recvDataPkt(uint8_t* pcBuf, uint32_t* ulRecvDataLen);
    // The whole buffer, with a bounded retry.
    uint32_t sendDataPkt(const uint8_t* pcBuf, uint32_t ulSendDataLen);

private:
    friend class CTcpConnectObjTestPeer;

    uint32_t createTcpSocket();
    uint32_t setSocketOpt();
    uint32_t bindLocalAddr();
    uint32_t listenClient();
    void setKeepAlive(QELM_SOCKET hSocket, const char* pszMethod);
    uint32_t renewClientSocket();
    uint32_t createTcpConnect();
    uint32_t connectServer();
    uint32_t acceptClient();
    bool isAcceptedPeer() const;
    void resetConnectState();
    uint32_t takeRecvResult(int32_t lReceived, uint32_t* ulRecvDataLen);

    uint32_t m_ulPortID;
    uint32_t m_ulConnectType;  // 0 client, 1 server
    QELM_SOCKET m_hSocket;     // client: the data socket; server: the listening socket
    QELM_SOCKET m_hRecvSocket; // the data socket
    std::string m_strLocalIP;
    uint16_t m_usLocalPort;
    std::string m_strRemoteIP;
    uint16_t m_usRemotePort;
    QELM_sockaddr_in m_stRemoteAddr;
    QELM_sockaddr_in m_stLocalAddr;
    uint32_t m_bConnected;
    uint32_t m_ulConnectTimes;
    uint32_t m_ulMaxConnectTimes;
    uint32_t m_ulMaxRecvFailTimes;
    uint32_t m_ulRecvFailTimes;
    // Client role: a reconnect closed the old socket and a new one is due
    // before the next connect attempt.
    uint32_t m_bRenewSocket;
    // The last receive filled its whole request, so more data is most likely
    // waiting: the next receive is tried before the poll.
    uint32_t m_bLastRecvFull = 0;
    // Full receives in a row needed before a try: 1, doubled (up to 64) by
    // each try that found nothing, back to 1 when a try receives. A slow
    // stream whose every frame fills one receive then costs no extra call.
    uint32_t m_ulTryAfterFull = 1;
    uint32_t m_ulFullRecvs = 0;
};

#endif
