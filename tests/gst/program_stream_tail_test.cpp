// What qwtcpsrc hands over of a raw program stream's last bytes. The plug-in
// parses nothing while fewer than 5 bytes are buffered, so bytes that arrive
// after everything before them was read stay in it while they are 4 or
// fewer, and are lost when the sender then closes; 5 or more are delivered,
// and so are bytes that arrive together with bytes before them. A stream's
// 4-byte end code (00 00 01 B9) is thus delivered or not depending on how
// the sender's last writes reach the receiver.
#include <gtest/gtest.h>

#include "gst_probe_support.h"
#include "gst_test_support.h"

namespace {

using namespace qwgst;

const Bytes kEndCode = {0x00, 0x00, 0x01, 0xB9};

// Sends vecStream on the first connection to a loopback port: all but the
// last ulTail bytes, then (once fnBodyRead says the receiver has them all)
// the last ulTail bytes, then closes. ulTail 0: the whole stream in one
// write.
class TailSender {
public:
    TailSender(const Bytes& vecStream, size_t ulTail, std::function<bool()> fnBodyRead)
        : m_fdListen(listenOnLoopback(0, 1)) {
        sockaddr_in stAddr{};
        socklen_t ulLen = sizeof stAddr;
        ::getsockname(m_fdListen, reinterpret_cast<sockaddr*>(&stAddr), &ulLen);
        m_usPort = ntohs(stAddr.sin_port);
        m_objThread = std::thread([this, vecStream, ulTail, fnBodyRead] {
            int fd = ::accept(m_fdListen, nullptr, nullptr);
            if (fd < 0) return;
            const size_t ulBody = vecStream.size() - ulTail;
            writeAll(fd, vecStream.data(), ulBody);
            if (ulTail > 0) {
                auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!fnBodyRead() && std::chrono::steady_clock::now() < tEnd) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                m_bBodyRead = fnBodyRead();
                writeAll(fd, vecStream.data() + ulBody, ulTail);
            }
            ::close(fd);
        });
    }
    ~TailSender() {
        ::shutdown(m_fdListen, SHUT_RDWR);
        m_objThread.join();
        ::close(m_fdListen);
    }
    uint16_t port() const { return m_usPort; }
    bool bodyRead() const { return m_bBodyRead; }

private:
    int m_fdListen;
    uint16_t m_usPort = 0;
    std::atomic<bool> m_bBodyRead{true};
    std::thread m_objThread;
};

// For every tail length from 0 to 12: the bytes the element delivered, from
// the file its pipeline wrote, are the whole stream, or the stream less a
// tail of 1 to 4 bytes that came alone.
TEST(ProgramStreamTail, UpToFourBytesThatArriveAloneStayInThePlugIn) {
    const Bytes& vecStream = h264ProgramStream();
    ASSERT_GT(vecStream.size(), 1000u);
    ASSERT_TRUE(std::equal(kEndCode.begin(), kEndCode.end(), vecStream.end() - 4)) << "the muxer wrote no end code";
    for (size_t ulTail = 0; ulTail <= 12; ++ulTail) {
        SCOPED_TRACE("last " + std::to_string(ulTail) + " bytes sent alone");
        const std::string strFile = tempPath("ps_tail_" + std::to_string(ulTail) + ".mpg");
        std::atomic<GstElement*> pSrc{nullptr};
        TailSender objSender(vecStream, ulTail, [&] {
            GstElement* p = pSrc.load();
            return p != nullptr && statsField(p, "bytes") >= vecStream.size() - ulTail;
        });
        {
            CountingPipeline objPipeline("qwtcpsrc name=src host=127.0.0.1 port=" + std::to_string(objSender.port()) +
                                         " ! filesink location=" + strFile);
            ASSERT_TRUE(objPipeline.valid()) << objPipeline.parseError();
            pSrc.store(objPipeline.element("src"));
            ASSERT_NE(objPipeline.play(), GST_STATE_CHANGE_FAILURE);
            ASSERT_TRUE(objPipeline.waitForEnd());
            EXPECT_TRUE(objPipeline.eos()) << objPipeline.errorText();
            EXPECT_TRUE(objSender.bodyRead());
            objPipeline.stop();
            pSrc.store(nullptr);
        }
        const Bytes vecDelivered = readFile(strFile);
        std::remove(strFile.c_str());
        const size_t ulExpected = ulTail >= 1 && ulTail <= 4 ? vecStream.size() - ulTail : vecStream.size();
        ASSERT_EQ(vecDelivered.size(), ulExpected);
        EXPECT_TRUE(std::equal(vecDelivered.begin(), vecDelivered.end(), vecStream.begin()));
    }
}

}  // namespace
