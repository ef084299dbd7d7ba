// The registry behind the two exports, through the plug-in loaded as a host
// loads it: one object per port ID, deletion, independence of ports, the
// default slots and the other two interfaces of the returned object.
#include <gtest/gtest.h>

#include <climits>

#include "frames.h"
#include "log_capture.h"
#include "loopback.h"
#include "plugin_source.h"
#include "spine_support.h"

using namespace qwtest;

namespace {

// Opens the source in the server role on a port that was free a moment ago,
// so that the test knows where to reach it.
uint16_t openServer(CISourceFilter* pSource) {
    uint16_t usPort = freePort();
    EXPECT_EQ(pSource->initSource(PROTOCOL_TCP_SERVER), ERR_OK);
    pSource->setLocalAddr("0.0.0.0", usPort);
    pSource->setRemoteAddr("", 0);
    EXPECT_EQ(pSource->openDestSource(), ERR_OK);
    return usPort;
}

}  // namespace

TEST(Registry, SamePortIdGivesTheSameObjectAndKeepsTheFirstName) {
    CISourceFilter* pFirst = createRaw(7, "a");
    ASSERT_NE(pFirst, nullptr);
    CISourceFilter* pSecond = createRaw(7, "b");
    EXPECT_EQ(pSecond, pFirst);
    EXPECT_EQ(pFirst->getFilterName(), "a");
    EXPECT_EQ(deleteRaw(7), ERR_OK);
}

TEST(Registry, DeleteOfUnknownOrDeletedPortReturnsZeroAndChangesNothing) {
    LogCapture log;
    CISourceFilter* pKept = createRaw(101, "kept");
    EXPECT_EQ(deleteRaw(102), ERR_OK) << "never created";
    EXPECT_EQ(deleteRaw(0), ERR_OK);
    EXPECT_EQ(deleteRaw(UINT32_MAX), ERR_OK);
    createRaw(103, "gone");
    EXPECT_EQ(deleteRaw(103), ERR_OK);
    EXPECT_EQ(deleteRaw(103), ERR_OK) << "deleted already";
    EXPECT_EQ(createRaw(101, "other"), pKept);
    EXPECT_EQ(pKept->getFilterName(), "kept");
    deleteRaw(101);
    EXPECT_TRUE(log.entries().empty()) << "the registry logs nothing";
}

// Deletion destroys the object, closing its sockets; the port ID is then
// free, and the next creation builds a fresh object with the new name.
TEST(Registry, DeleteDestroysAndTheNextCreateIsFresh) {
    LogCapture log;
    CISourceFilter* pOld = createRaw(7, "a");
    pOld->setReconnectParam(1, 1);
    dynamic_cast<CISourceNat*>(pOld)->setNatInfo(1, "code");
    uint16_t usPort = openServer(pOld);
    Fd objPeer = connectTo(usPort);
    ASSERT_TRUE(objPeer.valid());
    Bytes payload{9, 8, 7, 6, 5};
    ASSERT_TRUE(sendAll(objPeer.get(), dollarFrame(payload)));
    ASSERT_EQ(readPacket(pOld), payload) << "the peer was accepted";

    EXPECT_EQ(deleteRaw(7), ERR_OK);
    EXPECT_TRUE(waitPeerClosed(objPeer.get()));
    EXPECT_FALSE(connectTo(usPort).valid()) << "the listening socket is gone";

    log.clear();
    CISourceFilter* pNew = createRaw(7, "b");
    ASSERT_NE(pNew, nullptr);
    EXPECT_EQ(pNew->getFilterName(), "b");
    EXPECT_EQ(pNew->openDestSource(), ERR_INVALID_PROTOCOL) << "no type yet";
    expectLogs(log, {{3, 14304, "qw_tcp_source",
                      "[CTcpNetSource::openDestSource] [PortID: 7] Invalid protocol type 0."}});
    uint32_t ulRate = 12345;
    EXPECT_EQ(asInfo(pNew)->getBitRate(&ulRate), ERR_OK);
    EXPECT_EQ(ulRate, 0u);
    deleteRaw(7);
}

TEST(Registry, PortsAreIndependent) {
    LogCapture log;
    CISourceFilter* pOne = createRaw(201, "one");
    CISourceFilter* pTwo = createRaw(202, "two");
    ASSERT_NE(pOne, pTwo);
    uint16_t usOne = openServer(pOne);
    uint16_t usTwo = openServer(pTwo);
    ASSERT_NE(usOne, usTwo);

    pOne->closeDestSource();
    EXPECT_FALSE(connectTo(usOne).valid());
    EXPECT_TRUE(connectTo(usTwo).valid()) << "closing one source leaves the other open";

    pOne->initSource(PROTOCOL_TCP_SERVER);
    pOne->setLocalAddr("0.0.0.0", usOne);
    ASSERT_EQ(pOne->openDestSource(), ERR_OK);
    EXPECT_EQ(deleteRaw(201), ERR_OK);
    EXPECT_FALSE(connectTo(usOne).valid());
    EXPECT_TRUE(connectTo(usTwo).valid()) << "deleting one source leaves the other alive";
    EXPECT_EQ(pTwo->getFilterName(), "two");
    EXPECT_EQ(createRaw(202, "x"), pTwo);
    deleteRaw(202);
    EXPECT_FALSE(connectTo(usTwo).valid());
}

// Slots 5, 6, 7, 13 and 14 keep the defaults: the setters change nothing
// that can be seen, getExtParam is 0 and getExtInfo empty, for any value.
TEST(Registry, DefaultSlotsDoNothing) {
    LogCapture log;
    CISourceFilter* pSource = createRaw(301, "ext");
    for (int32_t lValue : {0, 1, -1, INT32_MAX, INT32_MIN, 14304}) {
        pSource->setExtParam1(lValue);
        pSource->setExtParam2(lValue);
        pSource->setExtParam3(lValue);
        EXPECT_EQ(pSource->getExtParam(lValue), 0) << lValue;
        EXPECT_EQ(pSource->getExtInfo(), "") << lValue;
    }
    EXPECT_EQ(pSource->getFilterName(), "ext");
    uint16_t usPort = openServer(pSource);
    EXPECT_TRUE(connectTo(usPort).valid());
    EXPECT_EQ(pSource->getExtParam(0), 0);
    EXPECT_EQ(pSource->getExtInfo(), "");
    EXPECT_TRUE(log.entries().empty());
    deleteRaw(301);
}

// The returned CISourceFilter is the address of the object; the other two
// interfaces are reached with dynamic_cast across the plug-in boundary and
// act on the same object.
TEST(Registry, OtherInterfacesAreReachedWithDynamicCast) {
    CISourceFilter* pSource = createRaw(401, "casts");
    CIGetSourceInfo* pInfo = dynamic_cast<CIGetSourceInfo*>(pSource);
    CISourceNat* pNat = dynamic_cast<CISourceNat*>(pSource);
    ASSERT_NE(pInfo, nullptr);
    ASSERT_NE(pNat, nullptr);
    EXPECT_NE(static_cast<void*>(pInfo), static_cast<void*>(pSource)) << "distinct base parts";
    EXPECT_EQ(dynamic_cast<void*>(pInfo), static_cast<void*>(pSource));
    EXPECT_EQ(dynamic_cast<void*>(pNat), static_cast<void*>(pSource));
    EXPECT_EQ(dynamic_cast<CISourceFilter*>(pNat), pSource);
    uint32_t ulRate = 99;
    EXPECT_EQ(pInfo->getBitRate(&ulRate), ERR_OK);
    EXPECT_EQ(ulRate, 0u);
    EXPECT_EQ(pInfo->getBitRate(nullptr), ERR_OK);
    pNat->setNatInfo(1, std::string(100, 'n'));
    EXPECT_EQ(pSource->getFilterName(), "casts");
    deleteRaw(401);
}

// Calls in states where they have nothing to work on fail cleanly.
TEST(Registry, ReadAndSendOnAnUnopenedSourceFailCleanly) {
    LogCapture log;
    CISourceFilter* pSource = createRaw(501, "idle");
    uint8_t acBuf[16];
    const uint8_t acData[4] = {1, 2, 3, 4};
    for (int lRound = 0; lRound < 2; ++lRound) {
        CMediaPacket objPacket(acBuf, sizeof acBuf);
        EXPECT_NE(pSource->readDataPacket(&objPacket), ERR_OK);
        EXPECT_NE(pSource->readDataPacket(nullptr), ERR_OK);
        EXPECT_NE(pSource->sendDataPacket(acData, sizeof acData, 0), ERR_OK);
        EXPECT_NE(pSource->sendDataPacket(nullptr, 4, 0), ERR_OK);
        EXPECT_EQ(pSource->openDestSource(), ERR_INVALID_PROTOCOL);  // now a failed open
    }
    pSource->closeDestSource();
    pSource->closeDestSource();
    EXPECT_EQ(deleteRaw(501), ERR_OK);
}
