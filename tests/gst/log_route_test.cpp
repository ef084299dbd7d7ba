// The plug-in's records in GStreamer's debug log, category "qwtcpsrc": each
// at the GStreamer level of its plug-in level, except notices (level 4 with
// code 0, such as an accepted connection), which are INFO.
#include <gtest/gtest.h>

#include "gst_test_support.h"

namespace {

using namespace qwgst;

struct LoggedRecord {
    GstDebugLevel eLevel;
    std::string strFile;
    std::string strText;
};

// Collects the plug-in's records in the category while it lives (not the
// element's own messages).
class CategoryLog {
public:
    CategoryLog() {
        initGst();
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_set_threshold_for_name("qwtcpsrc", GST_LEVEL_DEBUG);
        gst_debug_add_log_function(&CategoryLog::onLog, this, nullptr);
    }
    ~CategoryLog() {
        gst_debug_remove_log_function_by_data(this);
        gst_debug_unset_threshold_for_name("qwtcpsrc");
        gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
    }
    CategoryLog(const CategoryLog&) = delete;
    CategoryLog& operator=(const CategoryLog&) = delete;

    std::vector<LoggedRecord> find(const std::string& strText) const {
        std::lock_guard<std::mutex> objLock(m_objLock);
        std::vector<LoggedRecord> vec;
        for (const LoggedRecord& r : m_vecRecords) {
            if (r.strText.find(strText) != std::string::npos) vec.push_back(r);
        }
        return vec;
    }

private:
    static void onLog(GstDebugCategory* pCategory, GstDebugLevel eLevel, const gchar* pszFile, const gchar*, gint,
                      GObject*, GstDebugMessage* pMessage, gpointer pUser) {
        if (std::strcmp(gst_debug_category_get_name(pCategory), "qwtcpsrc") != 0) return;
        if (std::strstr(pszFile, "gstqwtcpsrc.cpp") != nullptr) return;
        auto* self = static_cast<CategoryLog*>(pUser);
        const gchar* pszText = gst_debug_message_get(pMessage);
        std::lock_guard<std::mutex> objLock(self->m_objLock);
        self->m_vecRecords.push_back(LoggedRecord{eLevel, pszFile, pszText != nullptr ? pszText : ""});
    }

    mutable std::mutex m_objLock;
    std::vector<LoggedRecord> m_vecRecords;
};

struct RecordCase {
    const char* pszText;    // a record of the plug-in
    int lPluginLevel;       // the level it is written at
    GstDebugLevel eExpected;
};

// A server-role element accepts a sender whose stream begins with bytes no
// framing places: a notice of the connection (plug-in level 4, code 0), a
// warning of the framing error (level 3), a notice of the first packet
// (level 2). A client-role element refused by its sender logs each attempt
// (level 1); one whose listening port is taken fails with an error (level 4,
// a system error code).
TEST(LogRoute, EachRecordAtTheLevelOfItsKind) {
    CategoryLog objLog;
    {
        const uint16_t usPort = refusedPort();
        CountingPipeline objReceiver(withPort("qwtcpsrc mode=server port={PORT} ! fakesink name=sink", usPort));
        ASSERT_TRUE(objReceiver.valid()) << objReceiver.parseError();
        ASSERT_NE(objReceiver.play(), GST_STATE_CHANGE_FAILURE);
        Bytes vecStream(300, 0x5A);
        const Bytes vecPackets = rfc4571Stream(h264RtpPackets());
        vecStream.insert(vecStream.end(), vecPackets.begin(), vecPackets.end());
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in stPeer{};
        stPeer.sin_family = AF_INET;
        stPeer.sin_port = htons(usPort);
        stPeer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&stPeer), sizeof stPeer), 0);
        writeAll(fd, vecStream.data(), vecStream.size());
        ::close(fd);
        ASSERT_TRUE(objReceiver.waitForEnd());
        EXPECT_TRUE(objReceiver.eos()) << objReceiver.errorText();
    }
    {
        CountingPipeline objRefused(withPort("qwtcpsrc host=127.0.0.1 port={PORT} connect-attempts=2 ! fakesink name=sink",
                                             refusedPort()));
        ASSERT_TRUE(objRefused.valid()) << objRefused.parseError();
        ASSERT_NE(objRefused.play(), GST_STATE_CHANGE_FAILURE);
        ASSERT_TRUE(objRefused.waitForEnd());
        EXPECT_TRUE(objRefused.error());
    }
    {
        int fdTaken = listenOnLoopback(0, 1);
        sockaddr_in stAddr{};
        socklen_t ulLen = sizeof stAddr;
        ::getsockname(fdTaken, reinterpret_cast<sockaddr*>(&stAddr), &ulLen);
        CountingPipeline objTaken(withPort("qwtcpsrc mode=server port={PORT} ! fakesink name=sink", ntohs(stAddr.sin_port)));
        ASSERT_TRUE(objTaken.valid()) << objTaken.parseError();
        EXPECT_EQ(objTaken.play(), GST_STATE_CHANGE_FAILURE);
        ::close(fdTaken);
    }

    const RecordCase acCases[] = {
        {"Success to establish Tcp connect.", 4, GST_LEVEL_INFO},
        {"already receive one packet.", 2, GST_LEVEL_INFO},
        {"failed to connect tcp server. system error is 111.", 1, GST_LEVEL_DEBUG},
        {"failed to bind the local address", 4, GST_LEVEL_ERROR},
        // The framing error of the leading bytes.
        {"receive error stream packet.", 3, GST_LEVEL_WARNING},
    };
    for (const RecordCase& c : acCases) {
        std::vector<LoggedRecord> vec = objLog.find(c.pszText);
        ASSERT_FALSE(vec.empty()) << "no record with \"" << c.pszText << "\"";
        for (const LoggedRecord& r : vec) {
            EXPECT_EQ(r.eLevel, c.eExpected) << "plug-in level " << c.lPluginLevel << ": " << r.strText;
        }
    }
}

}  // namespace
