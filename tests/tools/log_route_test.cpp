// The receiver's handling of the plug-in's log on its own: records below
// the user's level stay out of the output but are still watched for the
// cause of a failed attempt, a reconnect and a used-up budget; the log file
// is rotated as the library rotates its own.
#include <gtest/gtest.h>

#include <string>

#include "log_route.h"
#include "tool_outputs.h"

using namespace qwtest;

namespace {

std::string textOf(const Bytes& vecData) { return std::string(vecData.begin(), vecData.end()); }

void record(tagQwLogLevel eLevel, unsigned long ulCode, const char* pszText) {
    CQWWriteLog::writeLog(eLevel, ulCode, QW_LOG_MODULE_TCP_SOURCE, "connect_accept", 63, "%s", pszText);
}

}  // namespace

TEST(LogRoute, WritesTheUsersLevelAndWatchesEveryLevel) {
    ScratchDir objDir;
    CQWWriteLog::setFoldWindow(0);
    {
        qwreceiver::LogRoute objRoute;
        std::string strError;
        ASSERT_TRUE(objRoute.install(QW_LOG_ERROR, objDir.file("r.log"), strError)) << strError;
        EXPECT_EQ(objRoute.lastCause(), "");
        record(QW_LOG_DEBUG, 111,
               "[CTcpConnectObj::connectServer] [PortID: 1] failed to connect tcp server. system error is 111.");
        EXPECT_EQ(objRoute.lastCause(), "Connection refused (system error 111)");
        // A retry on the refused socket fails with ECONNABORTED: the refusal stays the cause.
        record(QW_LOG_DEBUG, 103,
               "[CTcpConnectObj::connectServer] [PortID: 1] failed to connect tcp server. system error is 103.");
        EXPECT_EQ(objRoute.lastCause(), "Connection refused (system error 111)");
        record(QW_LOG_DEBUG, 14316, "[CTcpConnectObj::connectServer] [PortID: 1] failed to connect tcp server for timeout.");
        EXPECT_EQ(objRoute.lastCause(), "no answer: the connect attempts timed out");
        // Connected, and only polls that find nothing since.
        record(QW_LOG_DEBUG, 14316, "[CTcpConnectObj::recvDataPkt] [PortID: 1] poll time out. system error is 11.");
        EXPECT_EQ(objRoute.lastCause(), "connected to the sender, but no packet came");
        EXPECT_FALSE(objRoute.takeReconnecting());
        record(QW_LOG_ERROR, 2, "[CTcpConnectObj::recvDataPkt] [PortID: 1] Begin to reconnect TCP");
        EXPECT_TRUE(objRoute.takeReconnecting());
        EXPECT_FALSE(objRoute.takeReconnecting()) << "taken once";
        EXPECT_FALSE(objRoute.budgetUsedUp());
        record(QW_LOG_ERROR, 1, "[CTcpConnectObj::recvDataPkt] [PortID: 1] failed to create tcp connect.");
        EXPECT_FALSE(objRoute.budgetUsedUp()) << "every failed attempt writes this at level 4";
        record(QW_LOG_DEBUG, 1, "[CTcpConnectObj::createTcpConnect] [PortID: 1] failed to create tcp connect.");
        EXPECT_TRUE(objRoute.budgetUsedUp());
        EXPECT_EQ(CQWWriteLog::getMinLevel(), QW_LOG_DEBUG);
        EXPECT_EQ(objRoute.refusedFrames().ullFrames, 0u);
        record(QW_LOG_ERROR, 2,
               "[CTcpNetSource::parserStreamData] [PortID: 1] the read packet memory too small to save one media "
               "packet unit.[1000 < 1412]");
        record(QW_LOG_ERROR, 2,
               "[CTcpNetSource::parserStreamData] [PortID: 1] the read packet memory too small to save one media "
               "packet unit.[1000 < 1400]");
        EXPECT_EQ(objRoute.refusedFrames().ullFrames, 2u);
        EXPECT_EQ(objRoute.refusedFrames().ulLargest, 1412u);
        EXPECT_EQ(objRoute.refusedFrames().ulCapacity, 1000u);
        EXPECT_EQ(objRoute.setupCause(), "");
        record(QW_LOG_ERROR, 0xFFFFFFFFul,
               "[CTcpConnectObj::bindLocalAddr] [PortID: 1] failed to bind the local address [9]! system error is 98.");
        EXPECT_EQ(objRoute.setupCause(), "Address already in use (system error 98)");
    }
    EXPECT_EQ(CQWWriteLog::getMinLevel(), QW_LOG_INFO) << "the library's level is given back";
    CQWWriteLog::setFoldWindow(1000);
    std::string strLog = textOf(readFile(objDir.file("r.log")));
    EXPECT_EQ(strLog.find("DEBUG"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find(" ERROR code=2 module=0x06000002 connect_accept:63 [CTcpConnectObj::recvDataPkt] "
                          "[PortID: 1] Begin to reconnect TCP\n"),
              std::string::npos)
        << strLog;
}

// Server role: the fold count of the accepts that found nobody is written
// after the accept that found the sender; it is no new attempt, and the
// reason stays the accepted sender's. A reconnect folded away is still a
// loss. The accepted connection's notice is written at INFO.
TEST(LogRoute, FoldCountsDoNotMisleadTheReason) {
    ScratchDir objDir;
    CQWWriteLog::setFoldWindow(0);
    {
        qwreceiver::LogRoute objRoute;
        std::string strError;
        ASSERT_TRUE(objRoute.install(QW_LOG_INFO, objDir.file("r.log"), strError)) << strError;
        record(QW_LOG_DEBUG, 14316, "[CTcpConnectObj::acceptClient] [PortID: 1] failed to accept client request for timeout.");
        EXPECT_EQ(objRoute.lastCause(), "no sender connected");
        record(QW_LOG_ERROR, 0, "[CTcpConnectObj::acceptClient] [PortID: 1] Success to establish Tcp connect.");
        EXPECT_EQ(objRoute.lastCause(), "a sender connected, but no packet came");
        record(QW_LOG_DEBUG, 14316,
               "[CTcpConnectObj::acceptClient] [PortID: 1] failed to accept client request for timeout. [repeated 8 times]");
        EXPECT_EQ(objRoute.lastCause(), "a sender connected, but no packet came");
        EXPECT_FALSE(objRoute.takeReconnecting());
        record(QW_LOG_ERROR, 2, "[CTcpConnectObj::recvDataPkt] [PortID: 1] Begin to reconnect TCP [repeated 1 times]");
        EXPECT_TRUE(objRoute.takeReconnecting());
    }
    CQWWriteLog::setFoldWindow(1000);
    std::string strLog = textOf(readFile(objDir.file("r.log")));
    EXPECT_NE(strLog.find(" INFO code=0 module=0x06000002 connect_accept:63 [CTcpConnectObj::acceptClient] [PortID: 1] "
                          "Success to establish Tcp connect.\n"),
              std::string::npos)
        << strLog;
    EXPECT_EQ(strLog.find("ERROR code=0"), std::string::npos) << strLog;
}

// "x.log" grows to the size given, then becomes "x.1.log", the older ones
// moving up to the count kept; a name without an extension gets ".N".
TEST(RotatingLogFile, RotatesLikeTheLibrarysFile) {
    ScratchDir objDir;
    for (const char* pszName : {"r.log", "plain"}) {
        SCOPED_TRACE(pszName);
        const std::string strPath = objDir.file(pszName);
        auto rotated = [&](int i) {
            std::string strName = pszName;
            std::string::size_type pos = strName.rfind('.');
            return objDir.file(pos == std::string::npos ? strName + "." + std::to_string(i)
                                                        : strName.substr(0, pos) + "." + std::to_string(i) +
                                                              strName.substr(pos));
        };
        qwreceiver::RotatingLogFile objFile;
        std::string strError;
        ASSERT_TRUE(objFile.open(strPath, 100, 2, strError)) << strError;
        for (int i = 0; i < 5; ++i) {
            std::string strLine(59, (char)('a' + i));
            strLine += '\n';
            objFile.write(strLine.data(), strLine.size(), true);  // two lines never fit in 100 bytes
        }
        objFile.close();
        EXPECT_EQ(textOf(readFile(strPath)), std::string(59, 'e') + "\n");
        EXPECT_EQ(textOf(readFile(rotated(1))), std::string(59, 'd') + "\n");
        EXPECT_EQ(textOf(readFile(rotated(2))), std::string(59, 'c') + "\n");
        EXPECT_EQ(fileSize(rotated(3)), -1) << "only 2 old files are kept";
    }
}
