// A loopback port that refuses connections until the test lets it listen.
#ifndef QW_TEST_REFUSING_PORT_H
#define QW_TEST_REFUSING_PORT_H

#include "loopback.h"

namespace qwtest {

// A port held by a bound socket that does not listen: a connect to it is
// refused, and no other test can take the port meanwhile. listen() turns it
// into a listener on the same port.
class RefusingPort {
public:
    RefusingPort() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = makeAddr("127.0.0.1", 0);
        if (::bind(m_fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            throw std::runtime_error("bind");
        }
        m_port = localPort(m_fd.get());
    }
    uint16_t port() const { return m_port; }
    void listen() {
        if (::listen(m_fd.get(), 16) != 0) throw std::runtime_error("listen");
    }
    // True when a connection waits to be accepted (after listen()).
    bool pending() const { return pollOne(m_fd.get(), POLLIN, 0) > 0; }
    Fd accept(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        if (pollOne(m_fd.get(), POLLIN, (int)scaled(deadline).count()) <= 0) return Fd();
        return Fd(::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    Fd m_fd;
    uint16_t m_port = 0;
};

}  // namespace qwtest

#endif
