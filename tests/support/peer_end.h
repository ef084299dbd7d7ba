// The far end of a source's connection on 127.0.0.1, in either role: a
// listener that the source connects to (client role), or a free port that
// the source listens on (server role). Lives as long as the test's source.
#ifndef QW_TEST_PEER_END_H
#define QW_TEST_PEER_END_H

#include <chrono>
#include <memory>

#include "loopback.h"
#include "plugin_source.h"
#include "read_loop.h"

namespace qwtest {

class PeerEnd {
public:
    explicit PeerEnd(Role eRole) : m_eRole(eRole) {
        if (eRole == Role::Client) {
            m_pListener.reset(new Listener());
            m_usPort = m_pListener->port();
        } else {
            m_usPort = freePort();
        }
    }
    Role role() const { return m_eRole; }
    // The port the source connects to or listens on.
    uint16_t port() const { return m_usPort; }
    // Client role only.
    Listener& listener() { return *m_pListener; }
    qwhost::SourceSettings setup() const { return loopbackSettings(m_eRole, m_usPort); }
    // Client role: true when a connection from the source waits at the
    // listener.
    bool pending() { return pollOne(m_pListener->fd(), POLLIN, 0) > 0; }

    // The next connection with the source, driving it with the loop's reads
    // while it connects. In the server role the peer's connect completes in
    // the listening socket's backlog, and the source accepts it at one of
    // its next reads. Invalid when none came within the (scaled) deadline.
    Fd connect(ReadLoop& objLoop, std::chrono::milliseconds deadline = std::chrono::milliseconds(20000)) {
        if (m_eRole == Role::Server) return connectWithin(m_usPort, deadline);
        Fd objPeer;
        objLoop.until([&] {
            if (!pending()) return false;
            objPeer = m_pListener->accept();
            return true;
        }, deadline);
        return objPeer;
    }
    // The next connection with the source while other threads read it: a
    // connect to its port (server role), or the accept of its connection.
    Fd meet(std::chrono::milliseconds deadline) {
        if (m_eRole == Role::Server) return connectWithin(m_usPort, deadline);
        return m_pListener->accept(deadline);
    }

private:
    Role m_eRole;
    uint16_t m_usPort = 0;
    std::unique_ptr<Listener> m_pListener;
};

}  // namespace qwtest

#endif
