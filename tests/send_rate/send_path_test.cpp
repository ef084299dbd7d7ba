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

// Goes into the expected text of the source's own records; the connection's records name a
// different method, so a test can tell which layer wrote what.
const char* const kSendMethod = "CTcpNetSource::sendDataPacket";

// Checks with EXPECT, so one wrong field doesn't hide the others, and a mismatch in level, code,
// module or file prints the record's text. The module is fixed because the connection's records
// are expected under the source's module too; the file argument tells the two layers apart.
void expectRecord(const LogEntry& e, int level, unsigned long code, const char* file, const std::string& text) {
    EXPECT_EQ(e.level, level) << e.text;
    EXPECT_EQ(e.code, code) << e.text;
    EXPECT_EQ(e.module, QW_LOG_MODULE_TCP_SOURCE) << e.text;
    EXPECT_EQ(e.file, file) << e.text;
    EXPECT_EQ(e.text, text);
}

// Records of level 4 only: the connection's attempts log at level 1.
std::vector<LogEntry> errors(const LogCapture& log) {
    // Entries are copied in the order they were logged, which lets callers index the result: the
    // connection's record at 0, the source's at 1.
    std::vector<LogEntry> out;
    for (const LogEntry& e : log.entries()) {
        if (e.level == QW_LOG_ERROR) out.push_back(e);
    }
    return out;
}

// No fault armed by one test may outlive it.
class SendPath : public ::testing::Test {
protected:
    // Runs even when a failed ASSERT has left the test body early, so an injected failure that was
    // not used up is still dropped.
    void TearDown() override { QELM_fault_reset(); }
};

// Needs no fault reset in TearDown, since its test injects nothing.
class SendFrames : public ::testing::TestWithParam<Role> {};

struct FrameCase {
    // Payload length alone; the frame on the wire is four bytes longer.
    size_t ulLen;
    // Written out by hand instead of taken from dollarFrame, so the check doesn't depend on that
    // helper. After 0x24 and the channel byte 0 comes the length, high byte first: 1500 is 0x05DC,
    // giving 05 DC.
    uint8_t acHeader[4];
};

TEST_P(SendFrames, PeerReceivesOneDollarFrameOnChannelZeroWhateverTheThirdArgument) {
    LogCapture log;
    ConnectedSource src;
    Fd peer = src.connect(GetParam());
    ASSERT_TRUE(peer.valid());
    // Drops what connecting logged, so that the error check at the end covers the sends and the
    // close.
    log.clear();

    const FrameCase astCases[] = {
        {1500, {0x24, 0x00, 0x05, 0xDC}},
        {24, {0x24, 0x00, 0x00, 0x18}},
        {256, {0x24, 0x00, 0x01, 0x00}},
        {1, {0x24, 0x00, 0x00, 0x01}},
    };
    const int32_t alThird[] = {0, 1, -1, 0x7FFFFFFF};
    // Runs from 1 to 16 across the four lengths and four third arguments. Payloads of one length
    // therefore always differ, and a frame left over from the previous send would not pass; the
    // one-byte payloads are 13, 14, 15 and 16.
    uint8_t ucSeed = 0;
    for (const FrameCase& c : astCases) {
        for (int32_t lThird : alThird) {
            SCOPED_TRACE("length " + std::to_string(c.ulLen) + ", third " + std::to_string(lThird));
            Bytes payload = payloadOf(c.ulLen, ++ucSeed);
            ASSERT_EQ(src->sendDataPacket(payload.data(), (uint32_t)c.ulLen, lThird), ERR_OK);
            // TCP may deliver a frame in pieces, so the read is for the exact total, 1504 bytes
            // for a 1500-byte payload. The size is asserted first because the iterators below step
            // four bytes in.
            Bytes got = recvExact(peer.get(), c.ulLen + 4);
            ASSERT_EQ(got.size(), c.ulLen + 4);
            EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), Bytes(c.acHeader, c.acHeader + 4));
            EXPECT_EQ(Bytes(got.begin() + 4, got.end()), payload);
        }
    }
    // Nothing beyond the frames went out.
    src->closeDestSource();
    // The frames were all read in the loop, so any byte still arriving before the close would be
    // an extra one.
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

    // Larger than 1501, so that case fails on its length alone, with readable memory behind it.
    // 0xFFFFFFFF goes far past the end, so the refusal has to come before the data is touched.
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
            // Takes records of every level, not just errors: a refusal must log exactly one record
            // in total.
            std::vector<LogEntry> records = log.entries();
            ASSERT_EQ(records.size(), 1u);
            expectRecord(records[0], 4, ERR_INVALID_PARAM, "qw_tcp_source", strRefused);
        }
    }
    // Both counts cover all ten refused calls, five cases with two third arguments each.
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 0u);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SEND), 0u);

    // The first bytes the peer gets are those of the next valid send, which
    // allocates the buffer once; later sends reuse it.
    Bytes payload = payloadOf(24, 9);
    ASSERT_EQ(src->sendDataPacket(payload.data(), 24, 0), ERR_OK);
    ASSERT_EQ(src->sendDataPacket(payload.data(), 24, 0), ERR_OK);
    // 56 is two frames of 4 + 24 bytes. Both are read together, so a stray byte from a refused
    // call would shift the comparison.
    EXPECT_EQ(recvExact(peer.get(), 56), concat({dollarFrame(payload), dollarFrame(payload)}));
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 1u);
}

// A send that fails, and the send after it once the connection is up: the
// failure's records in order, the allocations and socket sends it made, and
// a peer that receives the later frame alone. A send without a connection
// allocates the buffer all the same and is refused by the connection; a
// failed socket send is not repeated; a failed allocation is tried again
// by the next send, which alone allocates then.
TEST_F(SendPath, FailedSendIsReportedAndOnlyTheNextSendReachesThePeer) {
    enum class State { NeverOpened, Opened, Connected };
    struct Record {
        const char* pszMethod;
        const char* pszFile;
        unsigned long ulCode;
        std::string strText;
    };
    const Record stNoConnection{"CTcpConnectObj::sendDataPkt", "tcp_connect_obj", ERR_INVALID_PARAM,
                                "invalid handle of socket, or tcp connect isn't stablished."};
    const Record stSendFailed{kSendMethod, "qw_tcp_source", ERR_NO_MEMORY, "Failed to send data to tcp socket"};
    struct Case {
        const char* pszName;
        Role eRole;
        State eState;
        QELM_FaultPoint eFault;  // armed for the failing send, when connected
        int32_t lError;
        uint32_t ulLen;
        uint32_t ulResult;
        std::vector<Record> vecRecords;
        uint32_t ulMallocs, ulSends;  // made by the failing send
        uint32_t ulNextMallocs;       // made by the next send
    };
    const Case astCases[] = {
        {"never opened", Role::Server, State::NeverOpened, QELM_FAULT_POINT_COUNT, 0, 24, ERR_SEND_FAIL,
         {stNoConnection, stSendFailed}, 1, 0, 0},
        {"server opened, no peer yet", Role::Server, State::Opened, QELM_FAULT_POINT_COUNT, 0, 100,
         ERR_SEND_FAIL, {stNoConnection, stSendFailed}, 1, 0, 0},
        {"client opened, no connect yet", Role::Client, State::Opened, QELM_FAULT_POINT_COUNT, 0, 24,
         ERR_SEND_FAIL, {stNoConnection, stSendFailed}, 1, 0, 0},
        {"socket send fails", Role::Server, State::Connected, QELM_FAULT_SEND, EPIPE, 500, ERR_SEND_FAIL,
         {{"CTcpConnectObj::sendDataPkt", "tcp_connect_obj", ERR_FAIL,
           "failed to sent tcp data packet for " + std::to_string(EPIPE) + "."},
          stSendFailed},
         1, 1, 0},
        {"allocation fails", Role::Server, State::Connected, QELM_FAULT_MALLOC, ENOMEM, 24, ERR_NO_MEMORY,
         {{kSendMethod, "qw_tcp_source", ERR_NO_MEMORY,
           "Failed to malloc memory, system error is " + std::to_string(ENOMEM)}},
         1, 0, 1},
    };
    for (const Case& c : astCases) {
        SCOPED_TRACE(c.pszName);
        LogCapture log;
        ConnectedSource src;
        Fd peer;
        if (c.eState == State::Opened) {
            ASSERT_TRUE(src.open(c.eRole));
        } else if (c.eState == State::Connected) {
            peer = src.connect(c.eRole);
            ASSERT_TRUE(peer.valid());
        }
        QELM_fault_reset();
        if (c.eFault != QELM_FAULT_POINT_COUNT) QELM_fault_inject(c.eFault, c.lError, 1);
        log.clear();

        Bytes lost = payloadOf(c.ulLen, 1);
        EXPECT_EQ(src->sendDataPacket(lost.data(), c.ulLen, 0), c.ulResult);
        std::vector<LogEntry> records = errors(log);
        ASSERT_EQ(records.size(), c.vecRecords.size());
        for (size_t i = 0; i < records.size(); ++i) {
            const Record& r = c.vecRecords[i];
            expectRecord(records[i], 4, r.ulCode, r.pszFile, sourceMessage(r.pszMethod, src.portId(), r.strText.c_str()));
        }
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), c.ulMallocs);
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_SEND), c.ulSends);

        if (c.eState == State::NeverOpened) peer = src.connect(c.eRole);
        if (c.eState == State::Opened) peer = src.connectPeer();
        ASSERT_TRUE(peer.valid());
        Bytes next = payloadOf(40, 2);
        uint32_t ulMallocs = QELM_fault_calls(QELM_FAULT_MALLOC);
        ASSERT_EQ(src->sendDataPacket(next.data(), 40, 0), ERR_OK);
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC) - ulMallocs, c.ulNextMallocs);
        src->closeDestSource();
        EXPECT_EQ(recvUntilClosed(peer.get()), dollarFrame(next));
    }
}

// The buffer freed by the close is allocated again by the first send of the
// next open cycle, and the frame is whole.
TEST_F(SendPath, SendsOfTheNextOpenCycleArriveWhole) {
    LogCapture log;
    ConnectedSource src;
    const struct {
        uint32_t ulLen;
        int32_t lThird;
    } astCycles[] = {{1500, 0}, {700, 1}};
    uint8_t ucSeed = 0;
    for (const auto& c : astCycles) {
        SCOPED_TRACE("length " + std::to_string(c.ulLen));
        Fd peer = src.connect(Role::Server);
        ASSERT_TRUE(peer.valid());
        log.clear();
        Bytes payload = payloadOf(c.ulLen, ++ucSeed);
        uint32_t ulMallocs = QELM_fault_calls(QELM_FAULT_MALLOC);
        ASSERT_EQ(src->sendDataPacket(payload.data(), c.ulLen, c.lThird), ERR_OK);
        EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC) - ulMallocs, 1u) << "the send buffer of this cycle";
        src->closeDestSource();
        EXPECT_EQ(recvUntilClosed(peer.get()), dollarFrame(payload));
        EXPECT_TRUE(errors(log).empty());
    }
}

}  // namespace
