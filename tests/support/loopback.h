// Real TCP peers on 127.0.0.1 for the tests: listeners, connectors, exact
// reads and writes with deadlines, the other end of a connection within this
// process, and a count of open descriptors.
#ifndef QW_TEST_LOOPBACK_H
#define QW_TEST_LOOPBACK_H

#if !defined(_WIN32)
#include <dirent.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "sockets.h"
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
    void reset() { if (m_fd >= 0) closeSocket(m_fd); m_fd = -1; }
    // Close with SO_LINGER 0: the peer sees a reset.
    void resetAbort() {
        if (m_fd < 0) return;
        linger stLinger{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&stLinger),
                     sizeof stLinger);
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

// A port bound again while connections that used it linger in TIME_WAIT, as
// the plug-in's is. Windows does so by default, and its SO_REUSEADDR would
// let two listeners share a port.
inline void setReuseAddr(int fd) {
#if defined(_WIN32)
    (void)fd;
#else
    setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
}

// A listening socket on ip:port (port 0: chosen by the system); throws when
// the port cannot be had.
inline Fd listenOn(uint16_t port = 0, int backlog = 16, const std::string& ip = "127.0.0.1") {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    setReuseAddr(fd.get());
    sockaddr_in a = makeAddr(ip, port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
        throw std::runtime_error("listen: system error " + std::to_string(lastSocketError()));
    }
    return fd;
}

// Accepts one peer of the listening socket within the time-out (not
// scaled); invalid Fd on time-out.
inline Fd acceptOn(int fdListen, std::chrono::milliseconds timeout) {
    if (pollOne(fdListen, POLLIN, (int)timeout.count()) <= 0) return Fd();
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
        long k = sendSome(fd, p, n);
        if (k < 0 && lastErrorInterrupted()) continue;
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
        if (pollOne(fd, POLLIN, (int)left.count()) <= 0) break;
        size_t want = n - out.size();
        long k = recvSome(fd, buf, want < sizeof buf ? want : sizeof buf);
        if (k <= 0) break;
        out.insert(out.end(), buf, buf + k);
    }
    return out;
}

// Reads until the other end closes (EOF or reset) or the deadline passes;
// the bytes that arrived meanwhile are appended to pOut when it is given.
// True when the other end closed.
inline bool readUntilClosed(int fd, std::chrono::milliseconds deadline, Bytes* pOut) {
    auto end = std::chrono::steady_clock::now() + scaled(deadline);
    uint8_t buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pollOne(fd, POLLIN, (int)left.count()) <= 0) return false;
        long k = recvSome(fd, buf, sizeof buf);
        if (k <= 0) return true;
        if (pOut != nullptr) pOut->insert(pOut->end(), buf, buf + k);
    }
}

// True when the peer closed (EOF or reset) within the deadline.
inline bool waitPeerClosed(int fd, std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    return readUntilClosed(fd, deadline, nullptr);
}

// Everything that arrives until the other end closes (or the deadline
// passes): what a peer receives of a source up to its close.
inline Bytes recvUntilClosed(int fd, std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    Bytes out;
    readUntilClosed(fd, deadline, &out);
    return out;
}

inline bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

#if defined(_WIN32)
// Calls f with each socket of this process: socket handles are small
// multiples of 4, and a test process holds few handles.
template <typename F>
void forEachOpenFd(F f) {
    for (uint32_t ulHandle = 4; ulHandle < 0x4000; ulHandle += 4) {
        int iType = 0;
        int iLen = sizeof iType;
        if (::getsockopt((SOCKET)ulHandle, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&iType),
                         &iLen) == 0) {
            f((int)ulHandle);
        }
    }
}
#else
// Calls f with each descriptor open in this process but the directory
// stream that lists them.
template <typename F>
void forEachOpenFd(F f) {
    DIR* pDir = ::opendir("/proc/self/fd");
    if (pDir == nullptr) return;
    while (dirent* pEntry = ::readdir(pDir)) {
        char* pEnd = nullptr;
        long lFd = std::strtol(pEntry->d_name, &pEnd, 10);
        if (pEnd == pEntry->d_name || *pEnd != '\0' || lFd == ::dirfd(pDir)) continue;
        f((int)lFd);
    }
    ::closedir(pDir);
}
#endif

// The descriptor of this process that is the other end of the connection of
// iPeerFd (the plug-in's data socket), or -1.
inline int otherEndOf(int iPeerFd) {
    sockaddr_in stMine, stTheirs;
    socklen_t len = sizeof stMine;
    if (::getsockname(iPeerFd, reinterpret_cast<sockaddr*>(&stMine), &len) != 0) return -1;
    len = sizeof stTheirs;
    if (::getpeername(iPeerFd, reinterpret_cast<sockaddr*>(&stTheirs), &len) != 0) return -1;
    int iFound = -1;
    forEachOpenFd([&](int iFd) {
        if (iFound >= 0 || iFd == iPeerFd) return;
        sockaddr_in stLocal, stRemote;
        socklen_t l = sizeof stLocal;
        if (::getsockname(iFd, reinterpret_cast<sockaddr*>(&stLocal), &l) != 0) return;
        l = sizeof stRemote;
        if (::getpeername(iFd, reinterpret_cast<sockaddr*>(&stRemote), &l) != 0) return;
        if (sameEndpoint(stLocal, stTheirs) && sameEndpoint(stRemote, stMine)) iFound = iFd;
    });
    return iFound;
}

// Bytes that arrived on the socket and are not read yet.
inline int unreadBytes(int iFd) {
#if defined(_WIN32)
    u_long ulCount = 0;
    if (::ioctlsocket((SOCKET)iFd, FIONREAD, &ulCount) != 0) return -1;
    return (int)ulCount;
#else
    int iCount = -1;
    if (::ioctl(iFd, FIONREAD, &iCount) != 0) return -1;
    return iCount;
#endif
}

// Descriptors open in this process (on Windows: its sockets).
inline int countOpenFds() {
    int n = 0;
    forEachOpenFd([&](int) { ++n; });
    return n;
}

// A port that was free a moment ago (bound, then released), for a source
// that must listen on a port of its own. It is taken below the kernel's
// ephemeral range, which parallel tests' outgoing connections draw from at
// once, and at random, so that parallel test processes rarely meet.
inline uint16_t freePort() {
    static std::atomic<uint32_t> s_ulSeed{(uint32_t)processId() * 2654435761u ^
                                          (uint32_t)std::chrono::steady_clock::now().time_since_epoch().count()};
    for (int iTry = 0; iTry < 200; ++iTry) {
        uint32_t ulRand = s_ulSeed.fetch_add(0x9E3779B9u) * 2246822519u;
        uint16_t usPort = (uint16_t)(20000 + (ulRand >> 8) % 12000);
        // The probe binds with SO_REUSEADDR, as the plug-in and the test
        // listeners do, and never listens: a probe of another test process
        // then never makes their bind of the same port fail for the moment
        // it holds it, while a port someone listens on still shows as taken.
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        setReuseAddr(fd.get());
        sockaddr_in a = makeAddr("0.0.0.0", usPort);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return usPort;
    }
    Listener l;
    return l.port();
}

}  // namespace qwtest

#endif
