// qwtcpsrc's life in a pipeline: 200 cycles PLAYING -> NULL while connected,
// while connecting and while listening, leaving no descriptor and no memory
// behind (the state change calls unlock(), which stops create() within one
// poll); the errors it posts; its stats and bit rate.
#include <gtest/gtest.h>

#include <algorithm>

#include "gst_probe_support.h"
#include "gst_test_support.h"

namespace {

using namespace qwgst;

// Runs the qwtcpsrc element in real pipelines that end in a fakesink and checks it from outside,
// through state changes, the sink's frame count, the element's properties and its posted errors.
// Each test turns a case into a pipeline description, parses it into a CountingPipeline, sets it
// playing and polls with waitFor() until a counter or an error shows the wanted state. The cycle
// test also compares the process's descriptors and resident memory with a baseline, using the
// function below. A sender must be listening before its port goes into a description, so it is
// built first.
long long residentKiB() {
    std::ifstream objIn("/proc/self/status");
    std::string strLine;
    while (std::getline(objIn, strLine)) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // The 6 skips "VmRSS:", and atoll passes over the blanks and stops at the unit: "VmRSS:
        // 5120 kB" gives 5120.
        if (strLine.rfind("VmRSS:", 0) == 0) return std::atoll(strLine.c_str() + 6);
    }
    return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces a sanitizer with these macros, Clang through __has_feature. That test sits in a
// nested #if because a preprocessor without __has_feature could not parse the call, even behind a
// defined() check on the same line.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Selects both the pipeline description and the sign that a cycle has got far enough to be
// stopped.
enum class CycleState { Connected, Connecting, Listening };

struct CycleCase {
    const char* pszName;
    CycleState eState;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CycleCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CycleCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class CyclesTest : public ::testing::TestWithParam<CycleCase> {};

// Each cycle goes to PLAYING, waits until the element is in the wanted state
// (a packet received; a connect attempt made; an accept attempt made) and
// goes to NULL. The time of each PLAYING -> NULL is measured and printed; a
// generous deadline only catches a hang.
TEST_P(CyclesTest, PlayingToNullLeavesNoDescriptorOrMemory) {
    const CycleCase& c = GetParam();
    // Stays null except in the Connected case. Declared before the pipeline so that, when an
    // ASSERT returns early, the pipeline is destroyed first and its peer after it.
    std::unique_ptr<ScriptedSender> pSender;
    std::string strSrc;
    switch (c.eState) {
        case CycleState::Connected:
            pSender.reset(new ScriptedSender({rfc4571Stream(h264RtpPackets())}, true, true));
            strSrc = withPort("qwtcpsrc name=src host=127.0.0.1 port={PORT} reconnect-after=20", pSender->port());
            break;
        case CycleState::Connecting:
            strSrc = withPort("qwtcpsrc name=src host=127.0.0.1 port={PORT} connect-attempts=0", refusedPort());
            break;
        case CycleState::Listening:
            strSrc = withPort("qwtcpsrc name=src mode=server port={PORT} connect-attempts=0", refusedPort());
            break;
    }
    CountingPipeline objPipeline(strSrc + " ! fakesink name=sink");
    ASSERT_TRUE(objPipeline.valid()) << objPipeline.parseError();
    GstElement* pSrc = objPipeline.element("src");

    const int kCycles = 200;
    // The first cycles run unmeasured, so that what is allocated or opened once and then kept does
    // not count as a leak. The loop runs i = 0 to 204; the baseline is taken at i = 5, leaving 200
    // measured cycles.
    const int kWarmUp = 5;
    int lFdsBefore = 0;
    long long llRssBefore = 0;
    std::vector<double> vecStopMs;
    for (int i = 0; i < kCycles + kWarmUp; ++i) {
        // Taken at the top of the loop, when the previous cycle has already gone to NULL, so the
        // pipeline is idle in the baseline as it is in the final readings.
        if (i == kWarmUp) {
            lFdsBefore = qwtest::countOpenFds();
            llRssBefore = residentKiB();
        }
        // Taken before play(), so that only a buffer from this cycle can satisfy the wait, not
        // those counted in earlier ones.
        const uint64_t ullFramesBefore = objPipeline.frames();
        // Only FAILURE is ruled out, because going to PLAYING may also properly return ASYNC, or
        // NO_PREROLL for a live source.
        ASSERT_NE(objPipeline.play(), GST_STATE_CHANGE_FAILURE) << "cycle " << i;
        bool bReady = objPipeline.waitFor(
            [&] {
                if (c.eState == CycleState::Connected) return objPipeline.frames() > ullFramesBefore;
                // With no peer no frame can arrive, so the failure counters are the sign that an
                // attempt was made. Their sum lets one condition serve both the connecting and the
                // listening case.
                return statsField(pSrc, "timeouts") + statsField(pSrc, "read-failures") > 0;
            },
            30);
        ASSERT_TRUE(bReady) << "cycle " << i;
        auto t0 = std::chrono::steady_clock::now();
        // Requiring SUCCESS rather than ASYNC means the change is complete when stop() returns, so
        // the measured time covers the whole shutdown.
        ASSERT_EQ(objPipeline.stop(), GST_STATE_CHANGE_SUCCESS) << "cycle " << i;
        double dMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        ASSERT_LT(dMs, 2000.0) << "PLAYING -> NULL hung in cycle " << i;
        if (i >= kWarmUp) vecStopMs.push_back(dMs);
        ASSERT_FALSE(objPipeline.error()) << objPipeline.errorText();
    }
    std::sort(vecStopMs.begin(), vecStopMs.end());
    // The vector holds exactly 200 sorted times here, since a failed cycle has already returned.
    // The median is therefore element 100, the 95th percentile element 190 and the maximum element
    // 199.
    std::printf("%s: %d cycles PLAYING -> NULL, median %.2f ms, 95th %.2f ms, max %.2f ms\n", c.pszName,
                kCycles, vecStopMs[vecStopMs.size() / 2], vecStopMs[vecStopMs.size() * 95 / 100], vecStopMs.back());

    // The sender's side of the last connection closes when it notices.
    pSender.reset();
    // Polled rather than read once, because the sender's side closes in its own time. The test is
    // <= because the baseline was taken while the sender was still alive, so the count may end
    // below it.
    EXPECT_TRUE(objPipeline.waitFor([&] { return qwtest::countOpenFds() <= lFdsBefore; }, 30))
        << qwtest::countOpenFds() << " descriptors open, " << lFdsBefore << " before the cycles";
    // Signed, so memory that shrank during the cycles gives a negative growth and passes.
    long long llGrowth = residentKiB() - llRssBefore;
    std::printf("%s: resident memory grew by %lld KiB over %d cycles\n", c.pszName, llGrowth, kCycles);
    // Sanitizers hold back freed memory and keep shadow memory of their own, so resident size
    // grows under them without a leak. The limit of 4096 KiB over 200 cycles allows about 20 KiB
    // per cycle.
    if (!kSanitized) {
        // One 64 KiB buffer kept per cycle would be 12800 KiB.
        EXPECT_LT(llGrowth, 4096) << "KiB";
    }
}

// The last argument makes the case name part of the test name, so pszName must be unique in the
// suite and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(States, CyclesTest,
                         ::testing::Values(CycleCase{"Connected", CycleState::Connected},
                                           CycleCase{"Connecting", CycleState::Connecting},
                                           CycleCase{"Listening", CycleState::Listening}),
                         [](const ::testing::TestParamInfo<CycleCase>& i) { return std::string(i.param.pszName); });

// Every packet is one buffer; the stats count them, their bytes and the
// connection; the bit rate is read while the stream runs.
TEST(Stats, CountPacketsBytesAndConnectionsAndReportTheBitRate) {
    const std::vector<Bytes>& vecPackets = h264RtpPackets();
    uint64_t ullBytes = 0;
    // Sums the packets as they are before rfc4571Stream() frames them, so the check on "bytes"
    // below also says that the framing is not counted.
    for (const Bytes& p : vecPackets) ullBytes += p.size();
    {
        ScriptedSender objSender({rfc4571Stream(vecPackets)});
        CountingPipeline objPipeline(
            withPort("qwtcpsrc name=src host=127.0.0.1 port={PORT} ! fakesink name=sink", objSender.port()));
        ASSERT_TRUE(objPipeline.valid());
        ASSERT_NE(objPipeline.play(), GST_STATE_CHANGE_FAILURE);
        ASSERT_TRUE(objPipeline.waitForEnd());
        // waitForEnd() does not say how the stream ended, so end of stream is checked separately.
        // The counters are read after it, when no more packets can change them.
        EXPECT_TRUE(objPipeline.eos()) << objPipeline.errorText();
        GstElement* pSrc = objPipeline.element("src");
        EXPECT_EQ(objPipeline.frames(), vecPackets.size());
        EXPECT_EQ(statsField(pSrc, "packets"), vecPackets.size());
        EXPECT_EQ(statsField(pSrc, "bytes"), ullBytes);
        EXPECT_EQ(statsField(pSrc, "connections"), 1u);
        EXPECT_EQ(statsField(pSrc, "read-failures"), 0u);
    }
    ScriptedSender objSender({rfc4571Stream(vecPackets)}, true, true);
    CountingPipeline objPipeline(
        withPort("qwtcpsrc name=src host=127.0.0.1 port={PORT} ! fakesink name=sink", objSender.port()));
    ASSERT_TRUE(objPipeline.valid());
    ASSERT_NE(objPipeline.play(), GST_STATE_CHANGE_FAILURE);
    GstElement* pSrc = objPipeline.element("src");
    // Must be a guint to match the property, since g_object_get writes through an untyped pointer.
    // It keeps the last polled value for the printout.
    guint ulRate = 0;
    EXPECT_TRUE(objPipeline.waitFor(
        [&] {
            g_object_get(pSrc, "bit-rate", &ulRate, nullptr);
            return ulRate > 0;
        },
        30));
    std::printf("bit-rate while streaming: %u bit/s\n", ulRate);
}

struct ErrorCase {
    const char* pszName;
    // A function rather than a string, so that ports are chosen and sockets opened when the case
    // runs, not when the suite's parameters are built.
    std::function<std::string()> fnPipeline;
    bool bFailsAtStart;   // the state change fails (start() posted the error)
    // A function pointer because GStreamer's error domains are quarks obtained by a call at run
    // time. The code beside it is unique only within its domain, so both are compared.
    GQuark (*fnDomain)();
    int lCode;
    std::vector<std::string> vecTexts;  // in the message or its debug text
};

void PrintTo(const ErrorCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class ErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorTest, PostsElementErrorWithThePluginsReason) {
    const ErrorCase& c = GetParam();
    CountingPipeline objPipeline(c.fnPipeline());
    ASSERT_TRUE(objPipeline.valid()) << objPipeline.parseError();
    GstStateChangeReturn eResult = objPipeline.play();
    // When the flag is false the result is not checked, as the error then comes from the running
    // stream. The wait below covers both kinds.
    if (c.bFailsAtStart) {
        EXPECT_EQ(eResult, GST_STATE_CHANGE_FAILURE);
    }
    ASSERT_TRUE(objPipeline.waitFor([&] { return objPipeline.error(); }, 60));
    EXPECT_EQ(objPipeline.errorDomain(), c.fnDomain());
    EXPECT_EQ(objPipeline.errorCode(), c.lCode);
    for (const std::string& str : c.vecTexts) {
        EXPECT_NE(objPipeline.errorText().find(str), std::string::npos) << "no \"" << str << "\" in "
                                                                         << objPipeline.errorText();
    }
    EXPECT_EQ(objPipeline.frames(), 0u);
}

// A listening socket that holds a port for the test's life.
struct TakenPort {
    TakenPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address means any interface and port 0, which lets the kernel pick a free
        // port. The port is known only after bind(), hence the getsockname() call that reads it
        // back.
        sockaddr_in stAddr{};
        stAddr.sin_family = AF_INET;
        ::bind(fd, reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr);
        ::listen(fd, 1);
        // Must hold the buffer's size before the call, which replaces it with the size of the
        // address written.
        socklen_t ulLen = sizeof stAddr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&stAddr), &ulLen);
        usPort = ntohs(stAddr.sin_port);
    }
    ~TakenPort() { ::close(fd); }
    int fd;
    uint16_t usPort;
};

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorTest,
    ::testing::Values(
        ErrorCase{"PluginMissing",
                  [] { return std::string("qwtcpsrc plugin-path=/nonexistent/qw.so ! fakesink name=sink"); }, true,
                  &gst_library_error_quark, GST_LIBRARY_ERROR_INIT,
                  {"Could not load the TCP source plug-in", "cannot load /nonexistent/qw.so"}},
        ErrorCase{"ListenPortTaken",
                  [] {
                      // Static so that the port stays taken after this function returns. A plain
                      // local would close its socket on return, before the pipeline tries to bind
                      // the port.
                      static TakenPort s_objTaken;
                      return withPort("qwtcpsrc mode=server port={PORT} ! fakesink name=sink", s_objTaken.usPort);
                  },
                  true, &gst_resource_error_quark, GST_RESOURCE_ERROR_OPEN_READ,
                  {"Could not open the TCP source", "openDestSource returned 14301",
                   "Address already in use (system error 98)", "failed to bind the local address",
                   "failed to create tcp server socket"}},
        ErrorCase{"AttemptsUsedUp",
                  [] {
                      // The 3 comes back in the expected text "3 attempts allowed", so the two
                      // must change together.
                      return withPort("qwtcpsrc host=127.0.0.1 port={PORT} connect-attempts=3 ! fakesink name=sink",
                                      refusedPort());
                  },
                  false, &gst_resource_error_quark, GST_RESOURCE_ERROR_READ,
                  {"the connection attempts are used up", "3 attempts allowed", "returns 14308",
                   "failed to create tcp connect"}}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.pszName); });

}  // namespace

namespace {

// The default attempt budget against a sender that refuses: the error comes
// after the budget's attempts and the one that finds it used up, each read
// failure one refused attempt; the time it took is printed for the docs.
TEST(DefaultBudget, RefusedConnectsPostTheErrorAfterTheBudget) {
    CountingPipeline objPipeline(withPort("qwtcpsrc name=src host=127.0.0.1 port={PORT} ! fakesink name=sink", refusedPort()));
    ASSERT_TRUE(objPipeline.valid()) << objPipeline.parseError();
    GstElement* pSrc = objPipeline.element("src");
    // The description leaves connect-attempts unset, so this reads the element's default. The
    // expected text and the failure count below rest on the same 2400.
    guint ulBudget = 0;
    g_object_get(pSrc, "connect-attempts", &ulBudget, nullptr);
    EXPECT_EQ(ulBudget, 2400u);
    const auto tStart = std::chrono::steady_clock::now();
    ASSERT_NE(objPipeline.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(objPipeline.waitFor([&] { return objPipeline.error(); }, 300));
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    std::printf("default budget: error after %.1f s, %llu read failures\n", dSeconds,
                (unsigned long long)statsField(pSrc, "read-failures"));
    EXPECT_EQ(objPipeline.errorDomain(), GST_RESOURCE_ERROR);
    EXPECT_EQ(objPipeline.errorCode(), GST_RESOURCE_ERROR_READ);
    for (const char* psz : {"the connection attempts are used up", "2400 attempts allowed", "returns 14308"}) {
        EXPECT_NE(objPipeline.errorText().find(psz), std::string::npos) << objPipeline.errorText();
    }
    // Compared exactly, two above the budget of 2400, so a change in how attempts are counted
    // shows up here even if the error text stays the same.
    EXPECT_EQ(statsField(pSrc, "read-failures"), 2402u);
    EXPECT_EQ(statsField(pSrc, "connections"), 0u);
}

}  // namespace
