#include "feeder_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace qwfeeder {

namespace {

volatile std::sig_atomic_t g_iStopSignals = 0;

void onStopSignal(int) { g_iStopSignals = g_iStopSignals + 1; }

constexpr auto kConnectPatience = std::chrono::seconds(30);
constexpr auto kConnectRetryPause = std::chrono::milliseconds(50);
constexpr auto kLingerLimit = std::chrono::seconds(10);

std::string addressText(const sockaddr_in& stAddr) {
    char szIp[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &stAddr.sin_addr, szIp, sizeof szIp);
    return std::string(szIp) + ":" + std::to_string(ntohs(stAddr.sin_port));
}

sockaddr_in socketAddress(const qwtools::Endpoint& stEndpoint) {
    sockaddr_in stAddr;
    std::memset(&stAddr, 0, sizeof stAddr);
    stAddr.sin_family = AF_INET;
    stAddr.sin_port = htons(stEndpoint.usPort);
    inet_pton(AF_INET, stEndpoint.strIp.c_str(), &stAddr.sin_addr);
    return stAddr;
}

// Rounded up, so that a wait of that long does not end before the time.
int millisecondsUntil(Clock::time_point tWhen) {
    auto llLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tWhen - Clock::now() +
                                                                        std::chrono::microseconds(999))
                      .count();
    if (llLeft <= 0) return 0;
    return llLeft > 200 ? 200 : (int)llLeft;  // wake up now and then to see stop requests
}

// Frames are paced one by one; none should wait for the next write.
void setNoDelay(int iFd) {
    int iOne = 1;
    ::setsockopt(iFd, IPPROTO_TCP, TCP_NODELAY, &iOne, sizeof iOne);
}

}  // namespace

void installStopHandlers() {
    struct sigaction stAction;
    std::memset(&stAction, 0, sizeof stAction);
    stAction.sa_handler = onStopSignal;
    sigemptyset(&stAction.sa_mask);
    stAction.sa_flags = 0;  // no SA_RESTART: blocking calls return with EINTR
    sigaction(SIGINT, &stAction, nullptr);
    sigaction(SIGTERM, &stAction, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return g_iStopSignals > 0; }

FeederLink::~FeederLink() {
    if (m_iFd >= 0) ::close(m_iFd);
}

bool FeederLink::open(const FeederOptions& stOptions, std::string& strError) {
    return stOptions.bListen ? acceptPeer(stOptions, strError) : connectPeer(stOptions, strError);
}

bool FeederLink::acceptPeer(const FeederOptions& stOptions, std::string& strError) {
    int iListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iListen < 0) {
        strError = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    int iOne = 1;
    ::setsockopt(iListen, SOL_SOCKET, SO_REUSEADDR, &iOne, sizeof iOne);
    sockaddr_in stAddr = socketAddress(stOptions.stEndpoint);
    if (::bind(iListen, reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr) != 0 ||
        ::listen(iListen, 1) != 0) {
        strError = "cannot listen on " + qwtools::endpointText(stOptions.stEndpoint) + ": " + std::strerror(errno);
        ::close(iListen);
        return false;
    }
    socklen_t ulLen = sizeof stAddr;
    ::getsockname(iListen, reinterpret_cast<sockaddr*>(&stAddr), &ulLen);
    // A port chosen by the system is news the caller needs, quiet or not.
    if (!stOptions.bQuiet || stOptions.stEndpoint.usPort == 0) {
        std::fprintf(stderr, "qw-stream-feeder: listening on %s\n", addressText(stAddr).c_str());
    }

    const Clock::time_point tGiveUp =
        stOptions.dAcceptTimeout > 0
            ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(stOptions.dAcceptTimeout))
            : Clock::time_point::max();
    while (!stopRequested()) {
        if (Clock::now() >= tGiveUp) {
            char szSeconds[32];
            std::snprintf(szSeconds, sizeof szSeconds, "%g", stOptions.dAcceptTimeout);
            strError = "no connection on " + addressText(stAddr) + " within " + szSeconds +
                       " s (--accept-timeout)";
            ::close(iListen);
            return false;
        }
        pollfd stPoll{iListen, POLLIN, 0};
        if (::poll(&stPoll, 1, millisecondsUntil(tGiveUp)) <= 0) continue;
        sockaddr_in stPeer;
        socklen_t ulPeerLen = sizeof stPeer;
        int iFd = ::accept4(iListen, reinterpret_cast<sockaddr*>(&stPeer), &ulPeerLen, SOCK_CLOEXEC);
        if (iFd < 0) continue;
        ::close(iListen);
        m_iFd = iFd;
        setNoDelay(m_iFd);
        if (!stOptions.bQuiet) {
            std::fprintf(stderr, "qw-stream-feeder: sending to %s\n", addressText(stPeer).c_str());
        }
        return true;
    }
    ::close(iListen);
    return false;
}

bool FeederLink::connectPeer(const FeederOptions& stOptions, std::string& strError) {
    sockaddr_in stAddr = socketAddress(stOptions.stEndpoint);
    Clock::time_point tGiveUp = Clock::now() + kConnectPatience;
    bool bToldWaiting = false;
    while (!stopRequested()) {
        int iFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (iFd < 0) {
            strError = std::string("cannot create a socket: ") + std::strerror(errno);
            return false;
        }
        if (::connect(iFd, reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr) == 0) {
            m_iFd = iFd;
            setNoDelay(m_iFd);
            if (!stOptions.bQuiet) {
                std::fprintf(stderr, "qw-stream-feeder: sending to %s\n",
                             qwtools::endpointText(stOptions.stEndpoint).c_str());
            }
            return true;
        }
        int iError = errno;
        ::close(iFd);
        if (Clock::now() >= tGiveUp) {
            strError = "cannot connect to " + qwtools::endpointText(stOptions.stEndpoint) + ": " + std::strerror(iError);
            return false;
        }
        if (!bToldWaiting && !stOptions.bQuiet) {
            std::fprintf(stderr, "qw-stream-feeder: waiting for %s (%s)\n",
                         qwtools::endpointText(stOptions.stEndpoint).c_str(), std::strerror(iError));
            bToldWaiting = true;
        }
        ::poll(nullptr, 0, (int)kConnectRetryPause.count());
    }
    return false;
}

bool FeederLink::writeAll(const uint8_t* pcData, size_t ulLen, std::string& strError) {
    while (ulLen > 0) {
        ssize_t lSent = ::send(m_iFd, pcData, ulLen, MSG_NOSIGNAL);
        if (lSent < 0 && errno == EINTR) {
            if (g_iStopSignals >= 2) {
                strError = "interrupted while the peer was not reading";
                return false;
            }
            continue;
        }
        if (lSent <= 0) {
            strError = std::string("connection lost: ") + std::strerror(errno);
            return false;
        }
        pcData += lSent;
        ulLen -= (size_t)lSent;
    }
    return true;
}

bool FeederLink::waitUntil(Clock::time_point tWhen, std::string& strError) {
    uint8_t acDiscard[4096];
    for (;;) {
        int iWaitMs = stopRequested() ? 0 : millisecondsUntil(tWhen);
        pollfd stPoll{m_iFd, POLLIN, 0};
        int iReady = ::poll(&stPoll, 1, iWaitMs);
        if (iReady > 0) {
            ssize_t lRead = ::recv(m_iFd, acDiscard, sizeof acDiscard, MSG_DONTWAIT);
            if (lRead == 0 || (lRead < 0 && errno != EAGAIN && errno != EINTR)) {
                strError = lRead == 0 ? std::string("the peer closed the connection")
                                      : std::string("connection lost: ") + std::strerror(errno);
                return false;
            }
            continue;  // more may be waiting
        }
        if (iWaitMs == 0 || stopRequested()) return true;
        if (Clock::now() >= tWhen) return true;
    }
}

void FeederLink::finish() {
    if (m_iFd < 0) return;
    ::shutdown(m_iFd, SHUT_WR);
    Clock::time_point tGiveUp = Clock::now() + kLingerLimit;
    uint8_t acDiscard[4096];
    while (!stopRequested() && Clock::now() < tGiveUp) {
        pollfd stPoll{m_iFd, POLLIN, 0};
        if (::poll(&stPoll, 1, 200) <= 0) continue;
        ssize_t lRead = ::recv(m_iFd, acDiscard, sizeof acDiscard, 0);
        if (lRead == 0 || (lRead < 0 && errno != EINTR)) break;
    }
    // Whatever is still unread would make the close a reset.
    while (::recv(m_iFd, acDiscard, sizeof acDiscard, MSG_DONTWAIT) > 0) {
    }
    ::close(m_iFd);
    m_iFd = -1;
}

}  // namespace qwfeeder
