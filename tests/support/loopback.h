// Real TCP peers on 127.0.0.1 for the tests: listeners, connectors, exact
// reads and writes with deadlines, the other end of a connection within this
// process, and a count of open descriptors.
#ifndef QW_TEST_LOOPBACK_H
#define QW_TEST_LOOPBACK_H

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "wait_until.h"

namespace qwtest {

using Bytes = std::vector<uint8_t>;

// An owned descriptor, closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : m_fd(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) { reset(); m_fd = o.release(); }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { int fd = m_fd; m_fd = -1; return fd; }
    void reset() { if (m_fd >= 0) ::close(m_fd); m_fd = -1; }
    // Close with SO_LINGER 0: the peer sees a reset.
    void resetAbort() {
        if (m_fd < 0) return;
        linger stLinger{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &stLinger, sizeof stLinger);
        reset();
    }

private:
    int m_fd = -1;
};

inline sockaddr_in makeAddr(const std::string& ip, uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("bad ip " + ip);
    return a;
}

inline uint16_t localPort(int fd) {
    sockaddr_in a;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A listening socket on ip:port (port 0: chosen by the system); throws when
// the port cannot be had.
inline Fd listenOn(uint16_t port = 0, int backlog = 16, const std::string& ip = "127.0.0.1") {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = makeAddr(ip, port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    }
    return fd;
}

// Accepts one peer of the listening socket within the time-out (not
// scaled); invalid Fd on time-out.
inline Fd acceptOn(int fdListen, std::chrono::milliseconds timeout) {
    pollfd p{fdListen, POLLIN, 0};
    if (::poll(&p, 1, (int)timeout.count()) <= 0) return Fd();
    return Fd(::accept4(fdListen, nullptr, nullptr, SOCK_CLOEXEC));
}

// A listening socket that owns its descriptor and knows its port.
class Listener {
public:
    explicit Listener(uint16_t port = 0, const std::string& ip = "127.0.0.1", int backlog = 16)
        : m_fd(listenOn(port, backlog, ip)), m_port(localPort(m_fd.get())) {}
    uint16_t port() const { return m_port; }
    int fd() const { return m_fd.get(); }
    // Accepts one peer within the deadline; invalid Fd on time-out.
    Fd accept(std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        return acceptOn(m_fd.get(), scaled(deadline));
    }
    void close() { m_fd.reset(); }

private:
    Fd m_fd;
    uint16_t m_port = 0;
};

// A blocking connection to ip:port, optionally from a given local address
// (loopback has the whole 127.0.0.0/8 range to tell peers apart).
inline Fd connectTo(uint16_t port, const std::string& ip = "127.0.0.1",
                    const std::string& fromIp = "") {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fromIp.empty()) {
        sockaddr_in from = makeAddr(fromIp, 0);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return Fd();
    }
    sockaddr_in a = makeAddr(ip, port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
    return fd;
}

// Retries the connect until it succeeds or the deadline passes.
inline Fd connectWithin(uint16_t port, std::chrono::milliseconds deadline = std::chrono::milliseconds(10000),
                        const std::string& fromIp = "") {
    Fd fd;
    waitUntil([&] { fd = connectTo(port, "127.0.0.1", fromIp); return fd.valid(); }, deadline,
              std::chrono::milliseconds(5));
    return fd;
}

inline bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}
inline bool sendAll(int fd, const Bytes& b) { return sendAll(fd, b.data(), b.size()); }

// Reads exactly n bytes within the deadline; returns what arrived.
inline Bytes recvExact(int fd, size_t n, std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    Bytes out;
    out.reserve(n);
    auto end = std::chrono::steady_clock::now() + scaled(deadline);
    uint8_t buf[65536];
    while (out.size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, (int)left.count()) <= 0) break;
        size_t want = n - out.size();
        ssize_t k = ::recv(fd, buf, want < sizeof buf ? want : sizeof buf, 0);
        if (k <= 0) break;
        out.insert(out.end(), buf, buf + k);
    }
    return out;
}

// True when the peer closed (EOF or reset) within the deadline.
inline bool waitPeerClosed(int fd, std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    auto end = std::chrono::steady_clock::now() + scaled(deadline);
    uint8_t buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, (int)left.count()) <= 0) return false;
        ssize_t k = ::recv(fd, buf, sizeof buf, 0);
        if (k <= 0) return true;
    }
}

inline bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The descriptor of this process that is the other end of the connection of
// iPeerFd (the plug-in's data socket), or -1.
inline int otherEndOf(int iPeerFd) {
    sockaddr_in stMine, stTheirs;
    socklen_t len = sizeof stMine;
    if (::getsockname(iPeerFd, reinterpret_cast<sockaddr*>(&stMine), &len) != 0) return -1;
    len = sizeof stTheirs;
    if (::getpeername(iPeerFd, reinterpret_cast<sockaddr*>(&stTheirs), &len) != 0) return -1;
    int iFound = -1;
    DIR* pDir = ::opendir("/proc/self/fd");
    if (pDir == nullptr) return -1;
    while (dirent* pEntry = ::readdir(pDir)) {
        char* pEnd = nullptr;
        long lFd = std::strtol(pEntry->d_name, &pEnd, 10);
        if (pEnd == pEntry->d_name || *pEnd != '\0' || lFd == iPeerFd) continue;
        sockaddr_in stLocal, stRemote;
        len = sizeof stLocal;
        if (::getsockname((int)lFd, reinterpret_cast<sockaddr*>(&stLocal), &len) != 0) continue;
        len = sizeof stRemote;
        if (::getpeername((int)lFd, reinterpret_cast<sockaddr*>(&stRemote), &len) != 0) continue;
        if (sameEndpoint(stLocal, stTheirs) && sameEndpoint(stRemote, stMine)) {
            iFound = (int)lFd;
            break;
        }
    }
    ::closedir(pDir);
    return iFound;
}

// Bytes that arrived on the socket and are not read yet.
inline int unreadBytes(int iFd) {
    int iCount = -1;
    if (::ioctl(iFd, FIONREAD, &iCount) != 0) return -1;
    return iCount;
}

// Descriptors open in this process.
inline int countOpenFds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n - 1;  // the directory stream itself
}

// A port that was free a moment ago (bound, then released), for a source
// that must listen on a port of its own. It is taken below the kernel's
// ephemeral range, which parallel tests' outgoing connections draw from at
// once, and at random, so that parallel test processes rarely meet.
inline uint16_t freePort() {
    static std::atomic<uint32_t> s_ulSeed{(uint32_t)::getpid() * 2654435761u ^
                                          (uint32_t)std::chrono::steady_clock::now().time_since_epoch().count()};
    for (int iTry = 0; iTry < 200; ++iTry) {
        uint32_t ulRand = s_ulSeed.fetch_add(0x9E3779B9u) * 2246822519u;
        uint16_t usPort = (uint16_t)(20000 + (ulRand >> 8) % 12000);
        // The probe binds with SO_REUSEADDR, as the plug-in and the test
        // listeners do, and never listens: a probe of another test process
        // then never makes their bind of the same port fail for the moment
        // it holds it, while a port someone listens on still shows as taken.
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int iOne = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof iOne);
        sockaddr_in a = makeAddr("0.0.0.0", usPort);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return usPort;
    }
    Listener l;
    return l.port();
}

}  // namespace qwtest

#endif
