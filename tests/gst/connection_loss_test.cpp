// Lost connections of several qwtcpsrc elements in one process, whose senders
// go down within a millisecond of each other. Each element must notice its
// own loss from what its source's reads return: the logging library folds
// the second and later of identical records written within its window (1 s
// by default, kept here), so a record of one source cannot tell another
// source's loss.
#include <gtest/gtest.h>

#include <memory>

#include "gst_test_support.h"

namespace {

using namespace qwgst;

// A sender for a server-role element: connects to it, sends the script and
// keeps the connection open until takeDown().
class ConnectingSender {
public:
    explicit ConnectingSender(uint16_t usPort) : m_usPort(usPort) {}
    ~ConnectingSender() { takeDown(); }
    ConnectingSender(const ConnectingSender&) = delete;
    ConnectingSender& operator=(const ConnectingSender&) = delete;

    bool serve(const Bytes& vecScript) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in stPeer{};
        stPeer.sin_family = AF_INET;
        stPeer.sin_port = htons(m_usPort);
        stPeer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&stPeer), sizeof stPeer) != 0) {
            takeDown();
            return false;
        }
        writeAll(m_fd, vecScript.data(), vecScript.size());
        return true;
    }
    void takeDown() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    uint16_t m_usPort;
    int m_fd = -1;
};

// One sender and one element, in either role.
struct Link {
    std::unique_ptr<RestartableSender> pListening;  // client role
    std::unique_ptr<ConnectingSender> pConnecting;  // server role
    bool serve(const Bytes& vec) { return pListening ? pListening->serve(vec) : pConnecting->serve(vec); }
    void takeDown() { pListening ? pListening->takeDown() : pConnecting->takeDown(); }
};

std::vector<std::string> messageNames(const CountingPipeline& objPipeline) {
    std::vector<std::string> vec;
    for (const auto& m : objPipeline.elementMessages()) vec.push_back(m.first);
    return vec;
}

bool hasMessage(const CountingPipeline& objPipeline, const std::string& strName) {
    for (const std::string& str : messageNames(objPipeline)) {
        if (str == strName) return true;
    }
    return false;
}

guint64 connectionsOf(const CountingPipeline& objPipeline) { return statsField(objPipeline.element("src"), "connections"); }

constexpr int kElements = 3;

struct LossCase {
    const char* pszName;
    bool bReconnect;
    bool bServer = false;
};

void PrintTo(const LossCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class ConnectionLossTest : public ::testing::TestWithParam<LossCase> {};

// Every element streams the whole recording, then all senders go down at
// once. Without reconnect every stream ends with EOS, each having delivered
// every packet; with reconnect-after every element posts that its
// connection was lost, and, once its sender is back, the new connection and
// its every packet.
TEST_P(ConnectionLossTest, EveryElementNoticesItsOwnLossWhenSendersGoDownTogether) {
    const LossCase& c = GetParam();
    const std::vector<Bytes>& vecPackets = h264RtpPackets();
    const Bytes vecStream = rfc4571Stream(vecPackets);
    const uint64_t ullPackets = vecPackets.size();

    std::vector<std::unique_ptr<Link>> vecSenders;
    std::vector<std::unique_ptr<CountingPipeline>> vecPipelines;
    for (int i = 0; i < kElements; ++i) {
        const uint16_t usPort = qwtest::freePort();
        vecSenders.push_back(std::make_unique<Link>());
        if (c.bServer) {
            vecSenders.back()->pConnecting = std::make_unique<ConnectingSender>(usPort);
        } else {
            vecSenders.back()->pListening = std::make_unique<RestartableSender>(usPort);
            ASSERT_TRUE(vecSenders.back()->serve(vecStream));
        }
        std::string strReconnect = c.bReconnect ? " reconnect-after=5 connect-attempts=0" : "";
        std::string strRole = c.bServer ? " mode=server" : " host=127.0.0.1";
        vecPipelines.push_back(std::make_unique<CountingPipeline>(withPort(
            "qwtcpsrc name=src" + strRole + " port={PORT}" + strReconnect + " ! fakesink name=sink", usPort)));
        ASSERT_TRUE(vecPipelines.back()->valid()) << vecPipelines.back()->parseError();
        ASSERT_NE(vecPipelines.back()->play(), GST_STATE_CHANGE_FAILURE);  // listening from here on
        if (c.bServer) {
            ASSERT_TRUE(vecSenders.back()->serve(vecStream));
        }
    }
    for (auto& pPipeline : vecPipelines) {
        ASSERT_TRUE(pPipeline->waitForFrames(ullPackets, 60)) << "packets " << pPipeline->frames();
    }
    for (auto& pSender : vecSenders) pSender->takeDown();

    if (!c.bReconnect) {
        for (int i = 0; i < kElements; ++i) {
            CountingPipeline& objPipeline = *vecPipelines[(size_t)i];
            EXPECT_TRUE(objPipeline.waitForEnd(30)) << "element " << i << " did not notice its loss";
            EXPECT_TRUE(objPipeline.eos()) << "element " << i << ": " << objPipeline.errorText();
            EXPECT_FALSE(objPipeline.error()) << "element " << i << ": " << objPipeline.errorText();
            EXPECT_EQ(objPipeline.frames(), ullPackets) << "element " << i;
            EXPECT_EQ(messageNames(objPipeline), std::vector<std::string>{"qwtcpsrc-connection-new"})
                << "element " << i;
        }
        return;
    }
    for (int i = 0; i < kElements; ++i) {
        CountingPipeline& objPipeline = *vecPipelines[(size_t)i];
        EXPECT_TRUE(objPipeline.waitFor([&] { return hasMessage(objPipeline, "qwtcpsrc-connection-lost"); }, 30))
            << "element " << i << " did not notice its loss: " << objPipeline.describeMessages();
    }
    for (auto& pSender : vecSenders) ASSERT_TRUE(pSender->serve(vecStream));
    const std::vector<std::string> vecExpected = {"qwtcpsrc-connection-new", "qwtcpsrc-connection-lost",
                                                  "qwtcpsrc-connection-new"};
    for (int i = 0; i < kElements; ++i) {
        CountingPipeline& objPipeline = *vecPipelines[(size_t)i];
        EXPECT_TRUE(objPipeline.waitForFrames(2 * ullPackets, 60)) << "element " << i << ": packets "
                                                                   << objPipeline.frames();
        EXPECT_EQ(objPipeline.frames(), 2 * ullPackets) << "element " << i;
        EXPECT_EQ(messageNames(objPipeline), vecExpected) << "element " << i;
        EXPECT_EQ(connectionsOf(objPipeline), 2u) << "element " << i;
        EXPECT_FALSE(objPipeline.error()) << "element " << i << ": " << objPipeline.errorText();
    }
}

// A connection that the sender closes before sending anything counts as a
// failed attempt, in either mode: no message, no end of stream; the element
// connects again and the next connection's stream comes whole, announced as
// the first connection. The end of that one is the loss.
class ClosedBeforeFirstPacketTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(ClosedBeforeFirstPacketTest, IsAFailedAttempt) {
    const LossCase& c = GetParam();
    const std::vector<Bytes>& vecPackets = h264RtpPackets();
    const uint64_t ullPackets = vecPackets.size();
    RestartableSender objSender(qwtest::freePort());
    ASSERT_TRUE(objSender.serve(std::vector<Bytes>{Bytes(), rfc4571Stream(vecPackets)}));
    std::string strReconnect = c.bReconnect ? " reconnect-after=5 connect-attempts=0" : "";
    CountingPipeline objPipeline(withPort(
        "qwtcpsrc name=src host=127.0.0.1 port={PORT}" + strReconnect + " ! fakesink name=sink", objSender.port()));
    ASSERT_TRUE(objPipeline.valid()) << objPipeline.parseError();
    ASSERT_NE(objPipeline.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(objPipeline.waitForFrames(ullPackets, 60)) << "packets " << objPipeline.frames();
    EXPECT_FALSE(objPipeline.eos());
    EXPECT_FALSE(objPipeline.error()) << objPipeline.errorText();
    EXPECT_EQ(messageNames(objPipeline), std::vector<std::string>{"qwtcpsrc-connection-new"});
    EXPECT_EQ(connectionsOf(objPipeline), 1u);
    objSender.takeDown();
    if (c.bReconnect) {
        EXPECT_TRUE(objPipeline.waitFor([&] { return hasMessage(objPipeline, "qwtcpsrc-connection-lost"); }, 30));
        EXPECT_EQ(messageNames(objPipeline),
                  (std::vector<std::string>{"qwtcpsrc-connection-new", "qwtcpsrc-connection-lost"}));
    } else {
        EXPECT_TRUE(objPipeline.waitForEnd(30));
        EXPECT_TRUE(objPipeline.eos()) << objPipeline.errorText();
    }
    EXPECT_EQ(objPipeline.frames(), ullPackets);
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnectionLossTest,
                         ::testing::Values(LossCase{"EndOfStream", false}, LossCase{"Reconnect", true},
                                           LossCase{"ServerRoleEndOfStream", false, true},
                                           LossCase{"ServerRoleReconnect", true, true}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.pszName); });

INSTANTIATE_TEST_SUITE_P(Modes, ClosedBeforeFirstPacketTest,
                         ::testing::Values(LossCase{"EndOfStream", false}, LossCase{"Reconnect", true}),
                         [](const ::testing::TestParamInfo<LossCase>& i) { return std::string(i.param.pszName); });

}  // namespace
