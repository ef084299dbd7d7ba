// Lifetime of the send buffer inside the source object: allocated by the
// first valid send only, reused until the close frees it, allocated again
// by the next valid send; a failed allocation leaves none behind.
#include <gtest/gtest.h>

#include <cerrno>

#include "frames.h"
#include "log_capture.h"
#include "qelm_fault.h"
#include "source_test_peer.h"

using namespace qwtest;

namespace {

class SendBuffer : public ::testing::Test {
protected:
    void SetUp() override { QELM_fault_reset(); }
    void TearDown() override { QELM_fault_reset(); }

    static Bytes payload(size_t ulLen, uint8_t ucSeed) {
        Bytes b(ulLen);
        for (size_t i = 0; i < ulLen; ++i) b[i] = (uint8_t)(ucSeed ^ (i * 7u));
        return b;
    }
    // The frame last built in the buffer.
    Bytes built() const {
        return Bytes(m_objPeer.sendBuf(), m_objPeer.sendBuf() + m_objPeer.sendLen());
    }

    LogCapture m_objLog;
    CTcpNetSource m_objSrc{41, "buffer"};
    CTcpNetSourceTestPeer m_objPeer{m_objSrc};
};

TEST_F(SendBuffer, RefusedCallsAllocateNothing) {
    Bytes data = payload(1501, 1);
    EXPECT_EQ(m_objSrc.sendDataPacket(data.data(), 0, 0), ERR_INVALID_PARAM);
    EXPECT_EQ(m_objSrc.sendDataPacket(data.data(), 1501, 1), ERR_INVALID_PARAM);
    EXPECT_EQ(m_objSrc.sendDataPacket(nullptr, 24, 1), ERR_INVALID_PARAM);
    EXPECT_EQ(m_objPeer.sendBuf(), nullptr);
    EXPECT_EQ(m_objPeer.sendLen(), 0u);
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 0u);
}

TEST_F(SendBuffer, AllocatedByTheFirstSendReusedFreedByCloseAndAllocatedAgain) {
    // Not connected: the send fails, but the frame is built all the same.
    Bytes a = payload(24, 1);
    EXPECT_EQ(m_objSrc.sendDataPacket(a.data(), 24, 0), ERR_SEND_FAIL);
    uint8_t* pcFirst = m_objPeer.sendBuf();
    ASSERT_NE(pcFirst, nullptr);
    EXPECT_EQ(built(), dollarFrame(a));

    Bytes b = payload(1500, 2);
    EXPECT_EQ(m_objSrc.sendDataPacket(b.data(), 1500, 1), ERR_SEND_FAIL);
    EXPECT_EQ(m_objPeer.sendBuf(), pcFirst);
    EXPECT_EQ(built(), dollarFrame(b));
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 1u);

    m_objSrc.closeDestSource();
    EXPECT_EQ(m_objPeer.sendBuf(), nullptr);
    EXPECT_EQ(m_objPeer.sendLen(), 0u);
    m_objSrc.closeDestSource();  // a second close has nothing more to free
    EXPECT_EQ(m_objPeer.sendBuf(), nullptr);

    EXPECT_EQ(m_objSrc.sendDataPacket(nullptr, 0, 0), ERR_INVALID_PARAM);
    EXPECT_EQ(m_objPeer.sendBuf(), nullptr);
    Bytes c = payload(1, 3);
    EXPECT_EQ(m_objSrc.sendDataPacket(c.data(), 1, 0), ERR_SEND_FAIL);
    ASSERT_NE(m_objPeer.sendBuf(), nullptr);
    EXPECT_EQ(built(), dollarFrame(c));
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 2u);
}

TEST_F(SendBuffer, FailedAllocationLeavesNoBufferAndTheNextCallTriesAgain) {
    QELM_fault_inject(QELM_FAULT_MALLOC, ENOMEM, 1);
    Bytes a = payload(24, 1);
    EXPECT_EQ(m_objSrc.sendDataPacket(a.data(), 24, 0), ERR_NO_MEMORY);
    EXPECT_EQ(m_objPeer.sendBuf(), nullptr);
    EXPECT_EQ(m_objPeer.sendLen(), 0u);
    ASSERT_EQ(m_objLog.count("Failed to malloc memory, system error is " + std::to_string(ENOMEM)), 1u);

    EXPECT_EQ(m_objSrc.sendDataPacket(a.data(), 24, 0), ERR_SEND_FAIL);
    ASSERT_NE(m_objPeer.sendBuf(), nullptr);
    EXPECT_EQ(built(), dollarFrame(a));
    EXPECT_EQ(QELM_fault_calls(QELM_FAULT_MALLOC), 2u);
}

}  // namespace
