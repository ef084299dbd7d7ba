// Sends through the loaded plug-in, checked on the wire at a real peer: the
// frames as the peer receives them, the refusals, the failed sends and a
// failed allocation of the send buffer.
#include <gtest/gtest.h>

#include <cerrno>

#include "connected_source.h"
#include "log_capture.h"
#include "qelm_fault.h"

using namespace qwtest;

namespace {

const char* const kSendMethod = "CTcpNetSource::sendDataPacket";

void expectRecord(const LogEntry& e, int level, unsigned long code, const char* file, const std::string& text) {
    EXPECT_EQ(e.level, level) << e.text;
    EXPECT_EQ(e.code, code) << e.text;
    EXPECT_EQ(e.module, QW_LOG_MODULE_TCP_SOURCE) << e.text;
    EXPECT_EQ(e.file, file) << e.text;
    EXPECT_EQ(e.text, text);
}

// Records of level 4 only: the connection's attempts log at level 1.
std::vector<LogEntry> errors(const LogCapture& log) {
    std::vector<LogEntry> out;
    for (const LogEntry& e : log.entries()) {
        if (e.level == QW_LOG_ERROR) out.push_back(e);
    }
    return out;
}

// No fault armed by one test may outlive it.
class SendPath : public ::testing::Test {
protected:
    void TearDown() override { QELM_fault_reset(); }
};

class SendFrames : public ::testing::TestWithParam<Role> {};

struct FrameCase {
    size_t ulLen;
    uint8_t acHeader[4];
};

TEST_P(SendFrames, PeerReceivesOneDollarFrameOnChannelZeroWhateverTheThirdArgument) {
    LogCapture log;
    ConnectedSource src;
    Fd peer = src.connect(GetParam());
    ASSERT_TRUE(peer.valid());
    log.clear();

    const FrameCase astCases[] = {
        {1500, {0x24, 0x00, 0x05, 0xDC}},
        {24, {0x24, 0x00, 0x00, 0x18}},
        {256, {0x24, 0x00, 0x01, 0x00}},
        {1, {0x24, 0x00, 0x00, 0x01}},
    };
    const int32_t alThird[] = {0, 1, -1, 0x7FFFFFFF};
    uint8_t ucSeed = 0;
    for (const FrameCase& c : astCases) {
        for (int32_t lThird : alThird) {
            SCOPED_TRACE("length " + std::to_string(c.ulLen) + ", third " + std::to_string(lThird));
            Bytes payload = payloadOf(c.ulLen, ++ucSeed);
            ASSERT_EQ(src->sendDataPacket(payload.data(), (uint32_t)c.ulLen, lThird), ERR_OK);
            Bytes got = recvExact(peer.get(), c.ulLen + 4);
            ASSERT_EQ(got.size(), c.ulLen + 4);
            EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), Bytes(c.acHeader, c.acHeader + 4));
            EXPECT_EQ(Bytes(got.begin() + 4, got.end()), payload);
        }
    }
    // Nothing beyond the frames went out.
    src->closeDestSource();
    EXPECT_TRUE(recvUntilClosed(peer.get()).empty());
    EXPECT_TRUE(errors(log).empty());
}

INSTANTIATE_TEST_SUITE_P(Roles, SendFrames, ::testing::Values(Role::Client, Role::Server), roleParamName);

TEST_F(SendPath, BadArgumentsAreRefusedWithNothingAllocatedOrSent) {
    LogCapture log;
    ConnectedSource src;
    Fd peer = src.connect(Role::Server);
    ASSERT_TRUE(peer.valid());
    QELM_fault_reset();  // counts from here
    log.clear();

    Bytes buf = payloadOf(2048, 3);
    struct Case {
        const char* pszName;
        const uint8_t* pcData;
        uint32_t ulLen;
    } astCases[] = {
        {"length 0", buf.data(), 0},
        {"length 1501", buf.data(), 1501},
        {"length 0xFFFFFFFF", buf.data(), 0xFFFFFFFFU},
        {"null address", nullptr, 24},
        {"null address, length 0", nullptr, 0},
    };
    const std::string strRefused = sourceMessage(kSendMethod, src.portId(), "invalid input buffer to send.");
    for (const Case& c : astCases) {
        for (int32_t lThird : {0, 1}) {
            SCOPED_TRACE(std::string(c.pszName) + ", third " + std::to_string(lThird));
            log.clear();
            EXPECT_EQ(src->sendDataPacket(c.pcData, c.ulLen, lThird), ERR_INVALID_PARAM);
            std::vector<LogEntry> records = log.entries();
            ASSERT_EQ(records.size(), 1u);
            expectRecord(records[0], 4, ERR_INVALID_PARAM, "qw_tcp_source", strRefused);
        }
    }
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 0u);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SEND), 0u);

    // The first bytes the peer gets are those of the next valid send, which
    // allocates the buffer once; later sends reuse it.
    Bytes payload = payloadOf(24, 9);
    ASSERT_EQ(src->sendDataPacket(payload.data(), 24, 0), ERR_OK);
    ASSERT_EQ(src->sendDataPacket(payload.data(), 24, 0), ERR_OK);
    EXPECT_EQ(recvExact(peer.get(), 56), concat({dollarFrame(payload), dollarFrame(payload)}));
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 1u);
}

// A send that the connection refuses or fails: the connection's record, then
// the source's, and the buffer is allocated all the same.
TEST_F(SendPath, NoConnectionYetFailsAfterAllocatingTheBuffer) {
    struct Case {
        const char* pszName;
        bool bOpen;
        Role eRole;
    } astCases[] = {
        {"never opened", false, Role::Server},
        {"server opened, no peer yet", true, Role::Server},
        {"client opened, no connect yet", true, Role::Client},
    };
    for (const Case& c : astCases) {
        SCOPED_TRACE(c.pszName);
        LogCapture log;
        ConnectedSource src;
        Listener objServer;
        uint16_t usPort = c.eRole == Role::Client ? objServer.port() : freePort();
        if (c.bOpen) {
            ASSERT_TRUE(src.open(c.eRole, usPort));
        }
        QELM_fault_reset();
        log.clear();

        Bytes payload = payloadOf(24, 1);
        EXPECT_EQ(src->sendDataPacket(payload.data(), 24, 0), ERR_SEND_FAIL);
        std::vector<LogEntry> records = errors(log);
        ASSERT_EQ(records.size(), 2u);
        expectRecord(records[0], 4, ERR_INVALID_PARAM, "tcp_connect_obj",
                     sourceMessage("CTcpConnectObj::sendDataPkt", src.portId(),
                                   "invalid handle of socket, or tcp connect isn't stablished."));
        expectRecord(records[1], 4, ERR_NO_MEMORY, "qw_tcp_source",
                     sourceMessage(kSendMethod, src.portId(), "Failed to send data to tcp socket"));
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 1u);
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SEND), 0u);
    }
}

TEST_F(SendPath, FrameRefusedBeforeTheConnectionNeverReachesThePeer) {
    LogCapture log;
    ConnectedSource src;
    uint16_t usPort = freePort();
    ASSERT_TRUE(src.open(Role::Server, usPort));
    Bytes early = payloadOf(100, 1);
    EXPECT_EQ(src->sendDataPacket(early.data(), 100, 0), ERR_SEND_FAIL);

    Fd peer = connectWithin(usPort);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(sendAll(peer.get(), dollarFrame(Bytes{1})));
    ASSERT_TRUE(waitUntil([&] { return readOnce(src.get()); }, std::chrono::milliseconds(10000),
                          std::chrono::milliseconds(0)));
    Bytes later = payloadOf(30, 2);
    ASSERT_EQ(src->sendDataPacket(later.data(), 30, 0), ERR_OK);
    src->closeDestSource();
    EXPECT_EQ(recvUntilClosed(peer.get()), dollarFrame(later));
}

TEST_F(SendPath, FailedSocketSendIsReportedAndNotRepeated) {
    LogCapture log;
    ConnectedSource src;
    Fd peer = src.connect(Role::Server);
    ASSERT_TRUE(peer.valid());
    QELM_fault_reset();
    QELM_fault_inject(QELM_FAULT_SEND, EPIPE, 1);
    log.clear();

    Bytes lost = payloadOf(500, 1);
    EXPECT_EQ(src->sendDataPacket(lost.data(), 500, 0), ERR_SEND_FAIL);
    std::vector<LogEntry> records = errors(log);
    ASSERT_EQ(records.size(), 2u);
    expectRecord(records[0], 4, ERR_FAIL, "tcp_connect_obj",
                 sourceMessage("CTcpConnectObj::sendDataPkt", src.portId(),
                               ("failed to sent tcp data packet for " + std::to_string(EPIPE) + ".").c_str()));
    expectRecord(records[1], 4, ERR_NO_MEMORY, "qw_tcp_source",
                 sourceMessage(kSendMethod, src.portId(), "Failed to send data to tcp socket"));
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SEND), 1u);

    Bytes next = payloadOf(40, 2);
    ASSERT_EQ(src->sendDataPacket(next.data(), 40, 0), ERR_OK);
    src->closeDestSource();
    EXPECT_EQ(recvUntilClosed(peer.get()), dollarFrame(next));
}

TEST_F(SendPath, FailedAllocationIsReportedAndTheNextSendTriesAgain) {
    LogCapture log;
    ConnectedSource src;
    Fd peer = src.connect(Role::Server);
    ASSERT_TRUE(peer.valid());
    QELM_fault_reset();
    QELM_fault_inject(QELM_FAULT_MALLOC, ENOMEM, 1);
    log.clear();

    Bytes lost = payloadOf(24, 1);
    EXPECT_EQ(src->sendDataPacket(lost.data(), 24, 0), ERR_NO_MEMORY);
    std::vector<LogEntry> records = log.entries();
    ASSERT_EQ(records.size(), 1u);
    expectRecord(records[0], 4, ERR_NO_MEMORY, "qw_tcp_source",
                 sourceMessage(kSendMethod, src.portId(),
                               ("Failed to malloc memory, system error is " + std::to_string(ENOMEM)).c_str()));
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SEND), 0u);

    Bytes next = payloadOf(24, 2);
    ASSERT_EQ(src->sendDataPacket(next.data(), 24, 0), ERR_OK);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 2u);
    src->closeDestSource();
    EXPECT_EQ(recvUntilClosed(peer.get()), dollarFrame(next));
}

// The buffer freed by the close is allocated again by the first send of the
// next open cycle, and the frame is whole.
TEST_F(SendPath, SendsOfTheNextOpenCycleArriveWhole) {
    LogCapture log;
    ConnectedSource src;
    Fd first = src.connect(Role::Server);
    ASSERT_TRUE(first.valid());
    log.clear();
    Bytes a = payloadOf(1500, 1);
    ASSERT_EQ(src->sendDataPacket(a.data(), 1500, 0), ERR_OK);
    src->closeDestSource();
    EXPECT_EQ(recvUntilClosed(first.get()), dollarFrame(a));

    Fd second = src.connect(Role::Server);
    ASSERT_TRUE(second.valid());
    log.clear();
    Bytes b = payloadOf(700, 2);
    ASSERT_EQ(src->sendDataPacket(b.data(), 700, 1), ERR_OK);
    src->closeDestSource();
    EXPECT_EQ(recvUntilClosed(second.get()), dollarFrame(b));
    EXPECT_TRUE(errors(log).empty());
}

}  // namespace
