// A live sender that only stalls: 30 s without a byte, then it sends again.
// Its system answers the keepalive probes, so the source, with a receive-
// failure limit set, neither fails a receive nor reconnects, and no frame is
// lost. Both roles at once, through the loaded plug-in.
#include <gtest/gtest.h>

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

// Longer than keepalive needs to give up on a peer that does not answer
// (about 16 s).
constexpr std::chrono::seconds kStall{30};

Bytes framePayload(uint32_t ulSeq) {
    Bytes b(100 + ulSeq * 37);
    for (size_t i = 0; i < b.size(); ++i) b[i] = (uint8_t)(ulSeq * 11u + i);
    return b;
}

void stallCase(const LogCapture& log, uint32_t ulPortID, bool bServer) {
    SCOPED_TRACE(bServer ? "server role" : "client role");
    HostSource src(ulPortID, bServer ? PROTOCOL_TCP_SERVER : PROTOCOL_TCP_CLIENT);
    ASSERT_TRUE(src.valid());
    Listener server;
    uint16_t usPort = bServer ? freePort() : server.port();
    src->setReconnectParam(2, 0);
    ASSERT_EQ(src.openOn(usPort), ERR_OK);

    std::vector<Bytes> vecGot;
    auto read = [&] {
        Bytes pkt;
        uint32_t ulResult = src.read(&pkt);
        if (ulResult == ERR_OK) vecGot.push_back(pkt);
        return ulResult;
    };
    Fd peer = src.connectPeer(server, usPort);
    ASSERT_TRUE(peer.valid());

    std::vector<Bytes> vecSent;
    auto sendFrames = [&](uint32_t ulFrom, uint32_t ulTo) {
        for (uint32_t ulSeq = ulFrom; ulSeq <= ulTo; ++ulSeq) {
            vecSent.push_back(framePayload(ulSeq));
            ASSERT_TRUE(sendAll(peer.get(), dollarFrame(vecSent.back())));
        }
    };
    sendFrames(1, 3);
    ASSERT_TRUE(waitUntil([&] { read(); return vecGot.size() >= 3; }, std::chrono::milliseconds(10000),
                          std::chrono::milliseconds(0)));
    // The stall: the host keeps reading, as a host does, and gets time-outs.
    auto tEnd = std::chrono::steady_clock::now() + kStall;
    while (std::chrono::steady_clock::now() < tEnd) EXPECT_EQ(read(), ERR_TIMEOUT);
    sendFrames(4, 6);
    ASSERT_TRUE(waitUntil([&] { read(); return vecGot.size() >= 6; }, std::chrono::milliseconds(10000),
                          std::chrono::milliseconds(0)));

    EXPECT_EQ(vecGot, vecSent);
    EXPECT_EQ(src.results(), (std::set<uint32_t>{ERR_OK, ERR_TIMEOUT}));
    std::string strPrefix = "[PortID: " + std::to_string(ulPortID) + "]";
    for (const char* pszText : {"failed to receive packet", "Begin to reconnect TCP"}) {
        for (const LogEntry& e : log.matching(pszText)) {
            EXPECT_EQ(e.text.find(strPrefix), std::string::npos) << e.text;
        }
    }
}

TEST(LiveStall, AStalledLivePeerIsNeitherFailedNorReconnected) {
    LogCapture log;
    std::thread objClient(stallCase, std::cref(log), 5601u, false);
    std::thread objServer(stallCase, std::cref(log), 5602u, true);
    objClient.join();
    objServer.join();
}

}  // namespace
