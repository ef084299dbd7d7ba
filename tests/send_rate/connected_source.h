// A source of the loaded plug-in with a real peer on 127.0.0.1, brought up
// the way a host does it: configured, opened, and connected by reads until a
// first frame of the peer's has come through.
#ifndef QW_TEST_SEND_RATE_CONNECTED_SOURCE_H
#define QW_TEST_SEND_RATE_CONNECTED_SOURCE_H

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "frames.h"
#include "loopback.h"
#include "plugin_source.h"

namespace qwtest {

// Port IDs unique within the test process: the registry is process-wide.
inline uint32_t nextPortID() {
    static std::atomic<uint32_t> s_ulNext{700};
    return s_ulNext.fetch_add(1);
}

// The log text of a message of the source: "[method] [PortID: N] text".
inline std::string sourceMessage(const char* pszMethod, uint32_t ulPortID, const char* pszText) {
    return std::string("[") + pszMethod + "] [PortID: " + std::to_string(ulPortID) + "] " + pszText;
}

// One read of the host's kind; true when a packet came out.
inline bool readOnce(CISourceFilter* pSrc, Bytes* pOut = nullptr) {
    uint8_t acBuf[65536];
    CMediaPacket objPkt(acBuf, sizeof acBuf);
    if (pSrc->readDataPacket(&objPkt) != ERR_OK) return false;
    if (pOut != nullptr) pOut->assign(acBuf, acBuf + objPkt.getDataLen());
    return true;
}

// Owns one plug-in source for a test; deleted through the registry at the end.
class ConnectedSource : public PluginSource {
public:
    ConnectedSource() : PluginSource(nextPortID(), "send_rate") {}

    // Configures and opens the source in the role: in the client role it is
    // to connect to a listener of its own, in the server role it listens on
    // a free port.
    bool open(Role eRole) {
        m_eRole = eRole;
        if (eRole == Role::Client) {
            m_pListener.reset(new Listener());
            m_usPort = m_pListener->port();
        } else {
            m_usPort = freePort();
        }
        return PluginSource::open(loopbackSettings(eRole, m_usPort)) == ERR_OK;
    }

    // Connects a peer to the opened source; returns the peer's end once a
    // first frame from it has reached the host, so that the connection is up
    // on both sides.
    Fd connectPeer() {
        Fd peer;
        if (m_eRole == Role::Client) {
            readOnce(get());  // starts the non-blocking connect
            peer = m_pListener->accept();
        } else {
            peer = connectWithin(m_usPort);
        }
        if (!peer.valid()) return Fd();
        if (!sendAll(peer.get(), dollarFrame(Bytes{0x5A}))) return Fd();
        if (!waitUntil([&] { return readOnce(get()); }, std::chrono::milliseconds(10000),
                       std::chrono::milliseconds(0))) {
            return Fd();
        }
        return peer;
    }

    // open, then connectPeer.
    Fd connect(Role eRole) { return open(eRole) ? connectPeer() : Fd(); }

private:
    Role m_eRole = Role::Client;
    uint16_t m_usPort = 0;
    std::unique_ptr<Listener> m_pListener;  // the client role's peer
};

// Payload bytes that differ from call to call.
inline Bytes payloadOf(size_t ulLen, uint8_t ucSeed) {
    Bytes b(ulLen);
    for (size_t i = 0; i < ulLen; ++i) b[i] = (uint8_t)(ucSeed + i * 13u);
    return b;
}

}  // namespace qwtest

#endif
