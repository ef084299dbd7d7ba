// Unloading the plug-in while sources are still registered destroys none of
// them: their sockets stay open. This binary loads the plug-in only here.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "loopback.h"
#include "qw_tcp_source/plugin_host.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace qwtest;

namespace {

// The source left behind is meant to outlive the plug-in: the leak checker
// is told not to count what it allocates.
struct IgnoreLeaks {
#if defined(__SANITIZE_ADDRESS__)
    IgnoreLeaks() { __lsan_disable(); }
    ~IgnoreLeaks() { __lsan_enable(); }
#else
    ~IgnoreLeaks() {}  // a user-provided destructor: the guard counts as used
#endif
};

}  // namespace

TEST(Unload, RegisteredSourcesSurviveTheUnload) {
    uint16_t usPort = freePort();
    {
        IgnoreLeaks objIgnore;
        qwhost::PluginLibrary objLib(QW_PLUGIN_PATH);
        ASSERT_TRUE(objLib.loaded()) << objLib.error();
        // The raw export: a wrapped source would be deleted before the unload.
        CISourceFilter* pSource = objLib.createFunction()(1, "left");
        ASSERT_NE(pSource, nullptr);
        ASSERT_EQ(pSource->initSource(PROTOCOL_TCP_SERVER), ERR_OK);
        pSource->setLocalAddr("127.0.0.1", usPort);
        ASSERT_EQ(pSource->openDestSource(), ERR_OK);
    }
    void* pStill = dlopen(QW_PLUGIN_PATH, RTLD_NOW | RTLD_NOLOAD);
    if (pStill != nullptr) {
        dlclose(pStill);
        GTEST_SKIP() << "the system kept the plug-in loaded";
    }
    EXPECT_TRUE(connectTo(usPort).valid()) << "the source's listening socket is still open";
}
