// qwtcpsrc through GStreamer's own command-line tools, found through
// GST_PLUGIN_PATH in the build tree: gst-inspect-1.0 documents every
// property, and under GST_DEBUG=qwtcpsrc:6 the plug-in's own records appear
// in GStreamer's debug log.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "gst_test_support.h"

namespace {

struct CommandResult {
    int lExit = -1;
    std::string strOutput;
};

CommandResult runCommand(const std::string& strCommand) {
    CommandResult r;
    FILE* pPipe = ::popen((strCommand + " 2>&1").c_str(), "r");
    if (pPipe == nullptr) return r;
    char acBuf[4096];
    size_t ulRead;
    while ((ulRead = std::fread(acBuf, 1, sizeof acBuf, pPipe)) > 0) r.strOutput.append(acBuf, ulRead);
    int lStatus = ::pclose(pPipe);
    r.lExit = WIFEXITED(lStatus) ? WEXITSTATUS(lStatus) : -1;
    return r;
}

// A private registry, so that the runs neither read nor rewrite the user's.
std::string gstEnvironment() {
    return std::string("env GST_PLUGIN_PATH=") + QW_GST_PLUGIN_DIR + " GST_REGISTRY=" +
           qwgst::tempPath("registry.bin") + " GST_DEBUG_NO_COLOR=1 ";
}

TEST(GstInspect, FindsTheElementAndDocumentsEveryProperty) {
    CommandResult r = runCommand(gstEnvironment() + "gst-inspect-1.0 qwtcpsrc");
    std::remove(qwgst::tempPath("registry.bin").c_str());
    ASSERT_EQ(r.lExit, 0) << r.strOutput;
    for (const char* psz : {"GstPushSrc", "Source/Network", "License                  LGPL", "mode", "host",
                            "port", "local-port", "peer-address", "reconnect-after", "connect-attempts",
                            "nat-mode", "nat-code", "port-id", "blocksize", "Default: 65536", "caps",
                            "plugin-path", "bit-rate", "stats", "do-timestamp", "(0): client", "(1): server"}) {
        EXPECT_NE(r.strOutput.find(psz), std::string::npos) << "no \"" << psz << "\" in:\n" << r.strOutput;
    }
}

TEST(GstDebug, PluginRecordsAppearInTheQwTcpSrcCategory) {
    const uint16_t usPort = qwgst::refusedPort();
    CommandResult r = runCommand(gstEnvironment() + "GST_DEBUG=qwtcpsrc:6 gst-launch-1.0 qwtcpsrc host=127.0.0.1 port=" +
                                 std::to_string(usPort) + " connect-attempts=2 port-id=4242 ! fakesink");
    std::remove(qwgst::tempPath("registry.bin").c_str());
    EXPECT_NE(r.lExit, 0);
    // A per-attempt record of the plug-in at its debug level, under the
    // element, and the element's error with the plug-in's reason.
    for (const char* psz : {"DEBUG", "qwtcpsrc", "<qwtcpsrc0>", "[CTcpConnectObj::connectServer] [PortID: 4242] failed to connect tcp server",
                            "the connection attempts are used up"}) {
        EXPECT_NE(r.strOutput.find(psz), std::string::npos) << "no \"" << psz << "\" in:\n"
                                                             << r.strOutput.substr(0, 4000);
    }
}

}  // namespace
