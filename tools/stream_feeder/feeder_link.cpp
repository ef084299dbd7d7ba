/*
 * Carries the feeder's bytes over one TCP connection, which open() either accepts from a listening
 * socket or makes by connecting repeatedly. After that writeAll sends, waitUntil passes the time
 * between sends while watching the peer, and finish ends the stream in an orderly way. Signal
 * handlers merely raise a counter, which the loops poll between short waits. What the peer sends
 * is read and thrown away.
 */
#include "feeder_link.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstring>

namespace qwfeeder {

using namespace qwtools;

namespace {

// Touched by the handler, hence the type. One signal asks for a stop; writeAll gives up a blocked
// send at the second.
volatile std::sig_atomic_t g_iStopSignals = 0;

// Windows resets a handler to the default before calling it: the second
// signal then ends the feeder.
void onStopSignal(int) { g_iStopSignals = g_iStopSignals + 1; }

constexpr auto kConnectPatience = std::chrono::seconds(30);
constexpr auto kConnectRetryPause = std::chrono::milliseconds(50);
constexpr auto kLingerLimit = std::chrono::seconds(10);

std::string addressText(const sockaddr_in& stAddr) {
    char szIp[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &stAddr.sin_addr, szIp, sizeof szIp);
    return std::string(szIp) + ":" + std::to_string(ntohs(stAddr.sin_port));
}

// strIp must already be a dotted address, as inet_pton resolves no names.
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
    // With 0.3 ms left the sum is 1.299 ms, cut to 1. Plain truncation would give 0, which
    // waitUntil takes for the time being reached.
    auto llLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tWhen - Clock::now() +
                                                                        std::chrono::microseconds(999))
                      .count();
    if (llLeft <= 0) return 0;
    return llLeft > 200 ? 200 : (int)llLeft;  // wake up now and then to see stop requests
}

// Frames are paced one by one; none should wait for the next write.
void setNoDelay(SocketHandle hSocket) {
    int iOne = 1;
    ::setsockopt(hSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&iOne), sizeof iOne);
}

}  // namespace

void installStopHandlers() {
#ifdef _WIN32
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
#else
    struct sigaction stAction;
    std::memset(&stAction, 0, sizeof stAction);
    stAction.sa_handler = onStopSignal;
    sigemptyset(&stAction.sa_mask);
    stAction.sa_flags = 0;  // no SA_RESTART: blocking calls return with EINTR
    sigaction(SIGINT, &stAction, nullptr);
    sigaction(SIGTERM, &stAction, nullptr);
    // Writing to a closed socket or pipe then returns an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool stopRequested() { return g_iStopSignals > 0; }

// Closes at once, without the half-close and the wait of finish(), which leaves kNoSocket behind
// so that nothing is closed twice.
FeederLink::~FeederLink() {
    if (m_hSocket != kNoSocket) closeSocket(m_hSocket);
}

// False with strError untouched means that a stop was requested, not that something failed.
bool FeederLink::open(const FeederOptions& stOptions, std::string& strError) {
    return stOptions.bListen ? acceptPeer(stOptions, strError) : connectPeer(stOptions, strError);
}

bool FeederLink::acceptPeer(const FeederOptions& stOptions, std::string& strError) {
    SocketHandle hListen = openTcpSocket();
    if (hListen == kNoSocket) {
        strError = "cannot create a socket: " + lastSocketError();
        return false;
    }
    // Has to come before bind, which is where the option takes effect.
    allowAddressReuse(hListen);
    sockaddr_in stAddr = socketAddress(stOptions.stEndpoint);
    if (::bind(hListen, reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr) != 0 ||
        ::listen(hListen, 1) != 0) {
        strError = "cannot listen on " + endpointText(stOptions.stEndpoint) + ": " + lastSocketError();
        closeSocket(hListen);
        return false;
    }
    // With port 0 the system picks one at bind; reading the address back puts the real port into
    // the messages.
    socklen_t ulLen = sizeof stAddr;
    ::getsockname(hListen, reinterpret_cast<sockaddr*>(&stAddr), &ulLen);
    // A port chosen by the system is news the caller needs, quiet or not.
    if (!stOptions.bQuiet || stOptions.stEndpoint.usPort == 0) {
        std::fprintf(stderr, "qw-stream-feeder: listening on %s\n", addressText(stAddr).c_str());
    }

    // A timeout of 0 or less waits without limit.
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
            closeSocket(hListen);
            return false;
        }
        // Waits at most 200 ms at a time, so the loop conditions are looked at again even if
        // nobody connects.
        if (waitReadable(hListen, millisecondsUntil(tGiveUp)) <= 0) continue;
        sockaddr_in stPeer;
        SocketHandle hSocket = acceptTcp(hListen, stPeer);
        // The connection may be gone again between the wait and the accept; the next one is
        // awaited.
        if (hSocket == kNoSocket) continue;
        // One peer is served, so the port stops listening once it is there.
        closeSocket(hListen);
        m_hSocket = hSocket;
        setNoDelay(m_hSocket);
        if (!stOptions.bQuiet) {
            std::fprintf(stderr, "qw-stream-feeder: sending to %s\n", addressText(stPeer).c_str());
        }
        return true;
    }
    closeSocket(hListen);
    return false;
}

bool FeederLink::connectPeer(const FeederOptions& stOptions, std::string& strError) {
    sockaddr_in stAddr = socketAddress(stOptions.stEndpoint);
    Clock::time_point tGiveUp = Clock::now() + kConnectPatience;
    bool bToldWaiting = false;
    while (!stopRequested()) {
        // A new socket for each attempt, since one whose connect failed cannot portably be used
        // again.
        SocketHandle hSocket = openTcpSocket();
        if (hSocket == kNoSocket) {
            strError = "cannot create a socket: " + lastSocketError();
            return false;
        }
        if (::connect(hSocket, reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr) == 0) {
            m_hSocket = hSocket;
            setNoDelay(m_hSocket);
            if (!stOptions.bQuiet) {
                std::fprintf(stderr, "qw-stream-feeder: sending to %s\n",
                             endpointText(stOptions.stEndpoint).c_str());
            }
            return true;
        }
        // Saved before closeSocket, whose own calls could replace the code.
        int iError = lastSocketErrorCode();
        closeSocket(hSocket);
        // Checked after an attempt, so the peer is tried at least once and the last error can be
        // reported.
        if (Clock::now() >= tGiveUp) {
            strError = "cannot connect to " + endpointText(stOptions.stEndpoint) + ": " + socketErrorText(iError);
            return false;
        }
        if (!bToldWaiting && !stOptions.bQuiet) {
            std::fprintf(stderr, "qw-stream-feeder: waiting for %s (%s)\n",
                         endpointText(stOptions.stEndpoint).c_str(), socketErrorText(iError).c_str());
            bToldWaiting = true;
        }
        waitReadable(kNoSocket, (int)kConnectRetryPause.count());
    }
    return false;
}

// Loops because sendSome may take just part of the bytes; pointer and length move on by what was
// taken.
bool FeederLink::writeAll(const uint8_t* pcData, size_t ulLen, std::string& strError) {
    while (ulLen > 0) {
        long lSent = sendSome(m_hSocket, pcData, ulLen);
        if (lSent < 0 && socketErrorIsInterrupt(lastSocketErrorCode())) {
            // After the first signal the send is resumed, so the data in hand still goes out
            // whole; a second one gives up on a peer that does not read.
            if (g_iStopSignals >= 2) {
                strError = "interrupted while the peer was not reading";
                return false;
            }
            continue;
        }
        if (lSent <= 0) {
            strError = "connection lost: " + lastSocketError();
            return false;
        }
        pcData += lSent;
        ulLen -= (size_t)lSent;
    }
    return true;
}

// True means the time came or a stop was requested, so the caller has to ask stopRequested()
// itself. False means the connection has ended.
bool FeederLink::waitUntil(Clock::time_point tWhen, std::string& strError) {
    uint8_t acDiscard[4096];
    for (;;) {
        // A wait of 0 still polls the socket once, so a feeder running late notices a closed peer
        // and empties its input too.
        int iWaitMs = stopRequested() ? 0 : millisecondsUntil(tWhen);
        int iReady = waitReadable(m_hSocket, iWaitMs);
        if (iReady > 0) {
            long lRead = receiveNow(m_hSocket, acDiscard, sizeof acDiscard);
            int iError = lRead < 0 ? lastSocketErrorCode() : 0;
            // A read of 0 is the peer's orderly end. Would-block and interrupt are no failures and
            // lead to another round.
            if (lRead == 0 || (lRead < 0 && !socketErrorIsWouldBlock(iError) && !socketErrorIsInterrupt(iError))) {
                strError = lRead == 0 ? std::string("the peer closed the connection")
                                      : "connection lost: " + socketErrorText(iError);
                return false;
            }
            continue;  // more may be waiting
        }
        if (iWaitMs == 0 || stopRequested()) return true;
        if (Clock::now() >= tWhen) return true;
    }
}

// Half-closes first so that the peer sees the end of the stream, then reads until it closes as
// well, for up to 10 seconds or until a stop is requested.
void FeederLink::finish() {
    if (m_hSocket == kNoSocket) return;
    shutdownSending(m_hSocket);
    Clock::time_point tGiveUp = Clock::now() + kLingerLimit;
    uint8_t acDiscard[4096];
    while (!stopRequested() && Clock::now() < tGiveUp) {
        // The short wait lets the loop see the limit and stop requests; receive() is called once
        // something is there, so it does not block on a silent peer.
        if (waitReadable(m_hSocket, 200) <= 0) continue;
        long lRead = receive(m_hSocket, acDiscard, sizeof acDiscard);
        if (lRead == 0 || (lRead < 0 && !socketErrorIsInterrupt(lastSocketErrorCode()))) break;
    }
    // Whatever is still unread would make the close a reset.
    while (receiveNow(m_hSocket, acDiscard, sizeof acDiscard) > 0) {
    }
    closeSocket(m_hSocket);
    m_hSocket = kNoSocket;
}

}  // namespace qwfeeder
