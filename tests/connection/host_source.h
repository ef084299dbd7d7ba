// The host's side of one source of the loaded plug-in, for the connection
// suites that go through it: created with a port ID and a protocol type,
// read the way a host reads, every result kept.
#ifndef QW_TEST_CONNECTION_HOST_SOURCE_H
#define QW_TEST_CONNECTION_HOST_SOURCE_H

#include <set>

#include "loopback.h"
#include "plugin_source.h"

namespace qwtest {

// The host's side of one source: results of every read are kept.
class HostSource {
public:
    HostSource(uint32_t ulPortID, uint32_t ulProtocol)
        : m_objSource(sharedPlugin().createSource(ulPortID, "connection")), m_ulProtocol(ulProtocol) {
        if (valid()) m_objSource.init(ulProtocol);
    }
    CISourceFilter* operator->() const { return m_objSource.filter(); }
    CISourceNat* nat() const { return m_objSource.nat(); }
    bool valid() const { return m_objSource.valid(); }

    uint32_t read(Bytes* pOut = nullptr) {
        uint32_t ulLen = 0;
        uint32_t ulResult = qwhost::code(m_objSource.read(m_acBuf, sizeof m_acBuf, ulLen));
        m_setResults.insert(ulResult);
        if (ulResult == ERR_OK && pOut != nullptr) pOut->assign(m_acBuf, m_acBuf + ulLen);
        return ulResult;
    }
    // Reads until a packet comes out; the payload, or empty on time-out.
    Bytes readPacket(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        Bytes out;
        waitUntil([&] { return read(&out) == ERR_OK; }, deadline, std::chrono::milliseconds(0));
        return out;
    }
    const std::set<uint32_t>& results() const { return m_setResults; }

    // Opens the source on 127.0.0.1: the client role connects to the port,
    // the server role listens on it and accepts any peer.
    uint32_t openOn(uint16_t usPort) {
        bool bServer = m_ulProtocol == PROTOCOL_TCP_SERVER;
        m_objSource.setLocalAddr("0.0.0.0", bServer ? usPort : 0);
        m_objSource.setRemoteAddr(bServer ? "" : "127.0.0.1", bServer ? 0 : usPort);
        return qwhost::code(m_objSource.open());
    }
    // Reads until a peer is connected: the client role's, accepted by the
    // listener, or one that connects to the server role's port.
    Fd connectPeer(Listener& server, uint16_t usServerPort) {
        Fd peer;
        waitUntil([&] {
            read();
            peer = m_ulProtocol == PROTOCOL_TCP_SERVER ? connectTo(usServerPort)
                                                       : server.accept(std::chrono::milliseconds(0));
            return peer.valid();
        }, std::chrono::milliseconds(10000), std::chrono::milliseconds(0));
        return peer;
    }

private:
    qwhost::Source m_objSource;
    uint32_t m_ulProtocol;
    uint8_t m_acBuf[65536];
    std::set<uint32_t> m_setResults;
};

}  // namespace qwtest

#endif
