// A peer that vanishes without a FIN or a reset (a camera that loses power,
// a pulled cable): its packets stop reaching the source. The test runs in a
// network namespace of its own, where a packet filter drops the old
// connection's packets, so nothing outside it is touched. Through the loaded
// plug-in, in both roles at once:
//   - with a receive-failure limit, keepalive fails the dead connection, the
//     source reconnects, and a new peer's frames arrive within 30 s of the
//     loss, none of the old connection's bytes glued to them;
//   - without a limit, the failed receive is logged and nothing else
//     changes.
// Needs root (the namespace and the filter) and nft; skipped, saying why,
// where either is missing.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "host_source.h"
#include "log_capture.h"
#include "loopback.h"
#include "plugin_source.h"

using namespace qwtest;

namespace {

// The loss is noticed after about 16 s of silence (keepalive 10 s, then
// 3 probes 2 s apart) plus the limit's receives.
constexpr std::chrono::milliseconds kNoticeWithin{30000};

bool run(const std::string& strCmd) { return std::system((strCmd + " >/dev/null 2>&1").c_str()) == 0; }

// This process's own network namespace, its loopback up, and a packet
// filter that drops every packet to or from chosen ports.
class SilentNet {
public:
    // Empty when ready; otherwise why not.
    static std::string setUp() {
        if (::geteuid() != 0) return "needs root for a network namespace and a packet filter";
        if (!run("nft --version")) return "needs nft (Debian package nftables)";
        if (!run("ip -V")) return "needs ip (Debian package iproute2)";
        if (::unshare(CLONE_NEWNET) != 0) {
            return std::string("cannot make a network namespace: ") + std::strerror(errno);
        }
        if (!run("ip link set lo up")) return "cannot bring loopback up in the namespace";
        if (!run("nft add table inet qwloss") ||
            !run("nft add chain inet qwloss out '{ type filter hook output priority 0; }'")) {
            return "cannot set up the packet filter";
        }
        return "";
    }
    // From now on the connection that uses this port on 127.0.0.1 neither
    // sends nor receives anything: no FIN, no reset, no probe answered.
    static bool drop(uint16_t usPort) {
        static std::mutex s_mutex;
        std::lock_guard<std::mutex> guard(s_mutex);
        std::string strPort = std::to_string(usPort);
        return run("nft add rule inet qwloss out tcp sport " + strPort + " drop") &&
               run("nft add rule inet qwloss out tcp dport " + strPort + " drop");
    }
};

std::string g_strSkip;
bool g_bSetUp = false;

class SilentLoss : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Before any thread exists: the threads started later share it.
        if (!g_bSetUp) g_strSkip = SilentNet::setUp();
        g_bSetUp = true;
    }
    void SetUp() override {
        if (!g_strSkip.empty()) GTEST_SKIP() << g_strSkip;
    }
};

uint16_t peerPortOf(int fd) {
    sockaddr_in a;
    socklen_t len = sizeof a;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

std::string recordOf(const char* pszClass, const char* pszMethod, uint32_t ulPortID, const char* pszText) {
    return std::string("[") + pszClass + "::" + pszMethod + "] [PortID: " + std::to_string(ulPortID) + "] " +
           pszText;
}

Bytes framePayload(uint32_t ulPeer, uint32_t ulSeq, size_t ulLen) {
    Bytes b(ulLen);
    for (size_t i = 0; i < ulLen; ++i) b[i] = (uint8_t)(ulPeer * 31u + ulSeq * 7u + i);
    return b;
}

// One case, run on a thread of its own: connect a first peer, let it vanish,
// bring up a second one.
void lossCase(const LogCapture& log, uint32_t ulPortID, bool bServer, bool bLimit) {
    SCOPED_TRACE(std::string(bServer ? "server" : "client") + " role, " + (bLimit ? "limit 2" : "no limit"));
    HostSource src(ulPortID, bServer ? PROTOCOL_TCP_SERVER : PROTOCOL_TCP_CLIENT);
    ASSERT_TRUE(src.valid());
    src->setReconnectParam(bLimit ? 2 : 0, 0);
    Listener server;  // the client role's sender, the same address before and after
    uint16_t usPort = bServer ? freePort() : server.port();
    ASSERT_EQ(src.openOn(usPort), ERR_OK);

    // The first peer, and the port by which the filter knows its connection.
    Fd oldPeer = src.connectPeer(server, usPort);
    ASSERT_TRUE(oldPeer.valid());
    uint16_t usLossPort = bServer ? localPort(oldPeer.get()) : peerPortOf(oldPeer.get());

    // A whole frame, then the first half of another: the half stays in the
    // source's buffer when the peer goes.
    Bytes first = framePayload(1, 1, 300);
    Bytes cut = dollarFrame(framePayload(1, 2, 400));
    cut.resize(cut.size() / 2);
    ASSERT_TRUE(sendAll(oldPeer.get(), concat({dollarFrame(first), cut})));
    EXPECT_EQ(src.readPacket(), first);
    EXPECT_NE(src.read(), ERR_OK);  // receives the half frame, if it was not yet

    ASSERT_TRUE(SilentNet::drop(usLossPort));
    // The restarted sender: in the server role it connects at once and waits
    // in the backlog; in the client role it listens where it did.
    Fd newPeer;
    if (bServer) {
        newPeer = connectTo(usPort);
        ASSERT_TRUE(newPeer.valid());
    }
    const std::vector<Bytes> vecNew{framePayload(2, 1, 200), framePayload(2, 2, 500)};
    const std::string strTimedOut = recordOf("CTcpConnectObj", "recvDataPkt", ulPortID,
                                             "failed to receive packet.system error is 110.");
    const std::string strBegin = recordOf("CTcpConnectObj", "recvDataPkt", ulPortID, "Begin to reconnect TCP");

    if (bLimit) {
        Bytes got;
        bool bSent = false;
        ASSERT_TRUE(waitUntil([&] {
            if (!newPeer.valid()) newPeer = server.accept(std::chrono::milliseconds(0));
            if (newPeer.valid() && !bSent) {
                bSent = sendAll(newPeer.get(), concat({dollarFrame(vecNew[0]), dollarFrame(vecNew[1])}));
            }
            return src.read(&got) == ERR_OK;
        }, kNoticeWithin, std::chrono::milliseconds(0))) << "no packet within 30 s of the loss";
        EXPECT_EQ(got, vecNew[0]) << "the new peer's first frame, nothing of the old connection";
        EXPECT_EQ(src.readPacket(), vecNew[1]);
        EXPECT_EQ(log.count(strBegin), 1u);
    } else {
        ASSERT_TRUE(waitUntil([&] {
            EXPECT_EQ(src.read(), ERR_TIMEOUT);
            return log.count(strTimedOut) > 0;
        }, kNoticeWithin, std::chrono::milliseconds(0))) << "the loss was not noticed within 30 s";
        if (newPeer.valid()) {
            ASSERT_TRUE(sendAll(newPeer.get(), dollarFrame(vecNew[0])));
        }
        // Nothing else: no reconnect, no attempt, no packet, no failure.
        for (int i = 0; i < 40; ++i) EXPECT_EQ(src.read(), ERR_TIMEOUT);
        EXPECT_FALSE(server.accept(std::chrono::milliseconds(0)).valid());
        EXPECT_EQ(log.count(strBegin), 0u);
        EXPECT_EQ(log.count(recordOf("CTcpConnectObj", "acceptClient", ulPortID,
                                     "Success to establish Tcp connect.")),
                  bServer ? 1u : 0u);
    }
    // The system's time-out error, logged as every failed receive is.
    std::vector<LogEntry> vecTimedOut = log.matching(strTimedOut);
    ASSERT_FALSE(vecTimedOut.empty());
    for (const LogEntry& e : vecTimedOut) {
        EXPECT_EQ(e.level, QW_LOG_DEBUG);
        EXPECT_EQ(e.code, (unsigned long)ERR_RECV_FAIL);
        EXPECT_EQ(e.file, "tcp_connect_obj");
    }
    EXPECT_EQ(src.results(), (std::set<uint32_t>{ERR_OK, ERR_TIMEOUT}));
}

TEST_F(SilentLoss, BothRolesNoticeAVanishedPeerWithALimitAndOnlyLogItWithout) {
    LogCapture log;
    std::vector<std::thread> vecCases;
    uint32_t ulPortID = 5500;
    for (bool bServer : {false, true}) {
        for (bool bLimit : {true, false}) {
            vecCases.emplace_back(lossCase, std::cref(log), ++ulPortID, bServer, bLimit);
        }
    }
    for (std::thread& th : vecCases) th.join();
}

}  // namespace
