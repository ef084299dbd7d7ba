// The logging and clock library: level filter before formatting, the sink's
// record, the rotating log file and the clock hook.
#include <gtest/gtest.h>


#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "qw_time.h"
#include "qw_write_log.h"
#include "temp_dir.h"

namespace {

// Owns copies of both strings, so a test can examine a record after the callback that delivered it
// has returned.
struct SinkRecord {
    long long llTimeMs;
    int lLevel;
    unsigned long ulCode;
    unsigned long ulModule;
    std::string strFile;
    unsigned long ulLine;
    std::string strText;
};

// Collects records through the sink, with stderr off and folding of repeats
// off (log_folding_test.cpp covers it); restores the level and the window.
class SinkFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Passing the current minimum level leaves the filter as the test found it, which the
        // default-level test depends on.
        m_pSink.reset(new qwtest::ScopedLogSink(&SinkFixture::onRecord, this,
                                                CQWWriteLog::getMinLevel(), 0));
    }
    void TearDown() override { m_pSink.reset(); }
    // Returns a snapshot taken under the lock, so callers can walk it without holding the mutex;
    // records logged later need another call.
    std::vector<SinkRecord> records() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vecRecords;
    }

private:
    // Static, because the sink is registered as a plain function; pUser carries the fixture back
    // in.
    static void onRecord(const QwLogRecord* pstRecord, void* pUser) {
        SinkFixture* pSelf = static_cast<SinkFixture*>(pUser);
        std::lock_guard<std::mutex> guard(pSelf->m_mutex);
        // A std::string cannot be built from a null pointer, so this relies on pszFile and pszText
        // being non-null, even when writeLog was given a null file name.
        pSelf->m_vecRecords.push_back(SinkRecord{pstRecord->llTimeMs, (int)pstRecord->eLevel,
                                                 pstRecord->ulCode, pstRecord->ulModule,
                                                 pstRecord->pszFile, pstRecord->ulLine,
                                                 pstRecord->pszText});
    }

    std::mutex m_mutex;
    std::vector<SinkRecord> m_vecRecords;
    // Declared last and so destroyed first: the mutex and vector that the callback uses outlive
    // the sink.
    std::unique_ptr<qwtest::ScopedLogSink> m_pSink;
};

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// content check in the caller.
std::string readFile(const std::string& strPath) {
    std::ifstream in(strPath);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// "YYYY-MM-DD HH:MM:SS.mmm " at the start of the text.
bool hasTimeStamp(const std::string& strText) {
    // A 'd' stands for any digit and every other character must match itself. The pattern is 24
    // characters long, counting the final space.
    const char* pszPattern = "dddd-dd-dd dd:dd:dd.ddd ";
    if (strText.size() < std::strlen(pszPattern)) return false;
    for (size_t i = 0; pszPattern[i] != '\0'; ++i) {
        // The cast matters because isdigit is undefined for negative char values.
        bool bDigit = std::isdigit((unsigned char)strText[i]) != 0;
        if (pszPattern[i] == 'd' ? !bDigit : strText[i] != pszPattern[i]) return false;
    }
    return true;
}

// The clock hook takes no user argument, so the time to report is passed through this global.
long long g_llFakeNow = 0;
long long fakeClock() { return g_llFakeNow; }

}  // namespace

using LogFilter = SinkFixture;
using LogSink = SinkFixture;
using LogFile = SinkFixture;

// Level 1 fires at every idle poll: by default it is dropped, and dropped
// before formatting. The %n conversion would store into the variable if the
// format were expanded.
TEST_F(LogFilter, DefaultLevelTwoDropsLevelOneUnformatted) {
    EXPECT_EQ(CQWWriteLog::getMinLevel(), QW_LOG_INFO);
    // A character count is never negative, so -1 surviving the call shows that %n was not
    // processed.
    int lExpanded = -1;
    CQWWriteLog::writeLog(QW_LOG_DEBUG, 14316, QW_LOG_MODULE_TCP_SOURCE, "tcp_connect_obj", 1,
                          "[%s] idle%n", "m", &lExpanded);
    EXPECT_EQ(lExpanded, -1) << "a dropped record was formatted";
    EXPECT_TRUE(records().empty());

    CQWWriteLog::writeLog(QW_LOG_INFO, 0, QW_LOG_MODULE_TCP_SOURCE, "qw_tcp_source", 2,
                          "[%s] first%n", "m", &lExpanded);
    // "[m] first" has 9 characters before %n. This also proves that %n does store here, without
    // which the -1 check above would mean nothing.
    EXPECT_EQ(lExpanded, 9);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].strText, "[m] first");
}

TEST_F(LogFilter, MinimumLevelIsTheHostsChoice) {
    struct Case {
        tagQwLogLevel eMin;
        size_t ulKept;  // of one record at each level 1..4
    } astCases[] = {{QW_LOG_DEBUG, 4}, {QW_LOG_INFO, 3}, {QW_LOG_WARNING, 2}, {QW_LOG_ERROR, 1}};
    size_t ulTotal = 0;
    for (const Case& c : astCases) {
        CQWWriteLog::setMinLevel(c.eMin);
        EXPECT_EQ(CQWWriteLog::getMinLevel(), c.eMin);
        for (int l = 1; l <= 4; ++l) {
            CQWWriteLog::writeLog((tagQwLogLevel)l, 0, 0, "f", 0, "level %d", l);
        }
        // Records pile up across the cases, so the expected totals run 4, 7, 9, 10.
        ulTotal += c.ulKept;
        EXPECT_EQ(records().size(), ulTotal) << "minimum level " << c.eMin;
    }
}

TEST_F(LogSink, ReceivesEveryFieldOfTheRecord) {
    CQWWriteLog::setMinLevel(QW_LOG_DEBUG);
    // The arguments sit at the edges of their conversions: 4294967295 would print as -1 if %u were
    // handled as signed.
    CQWWriteLog::writeLog(QW_LOG_WARNING, 14304, QW_LOG_MODULE_TCP_SOURCE, "qw_tcp_source", 321,
                          "[%s] %s Invalid protocol type %d. %u %lu", "CTcpNetSource::openDestSource",
                          "[PortID: 9]", -5, 4294967295U, 123456789UL);
    CQWWriteLog::writeLog(QW_LOG_ERROR, (unsigned long)-1L, 0, nullptr, 0, "no file");
    std::vector<SinkRecord> vec = records();
    ASSERT_EQ(vec.size(), 2u);
    EXPECT_EQ(vec[0].lLevel, 3);
    EXPECT_EQ(vec[0].ulCode, 14304u);
    // Written as a number rather than the constant, so a change to the constant's value fails
    // here.
    EXPECT_EQ(vec[0].ulModule, 0x06000002u);
    EXPECT_EQ(vec[0].strFile, "qw_tcp_source");
    EXPECT_EQ(vec[0].ulLine, 321u);
    EXPECT_EQ(vec[0].strText,
              "[CTcpNetSource::openDestSource] [PortID: 9] Invalid protocol type -5. 4294967295 "
              "123456789");
    // The bound falls in 2020; a clock counting from boot would give a far smaller number.
    EXPECT_GT(vec[0].llTimeMs, 1600000000000LL) << "wall-clock milliseconds";
    EXPECT_EQ(vec[1].ulCode, (unsigned long)-1L);
    EXPECT_EQ(vec[1].strFile, "");
}

TEST_F(LogSink, LongTextIsCutNotOverrun) {
    std::string strLong(5000, 'a');
    CQWWriteLog::writeLog(QW_LOG_ERROR, 0, 0, "f", 1, "%s|end", strLong.c_str());
    ASSERT_EQ(records().size(), 1u);
    std::string strText = records()[0].strText;
    EXPECT_LT(strText.size(), strLong.size());
    EXPECT_GT(strText.size(), 0u);
    // Only the leading run of 'a' may remain: neither the "|end" tail nor stray bytes after the
    // cut. The exact limit is left open.
    EXPECT_EQ(strText.find_first_not_of('a'), std::string::npos);
}

// A record in the file shows time, level, code, module, file:line and text,
// and is in the file as soon as writeLog returns for level 3 and up (a host
// that dies next must not lose it). The file rotates at its size limit.
TEST_F(LogFile, RotatingFileGetsTheRecords) {
    qwtest::TempDir objDir("qwlog_test");
    ASSERT_TRUE(objDir.valid());
    std::string strPath = objDir.file("source.log");
    ASSERT_TRUE(CQWWriteLog::setLogFile(strPath.c_str(), 4096, 2));

    CQWWriteLog::writeLog(QW_LOG_ERROR, 14304, QW_LOG_MODULE_TCP_SOURCE, "qw_tcp_source", 77,
                          "[%s] %s Invalid protocol type %d.", "CTcpNetSource::initSource",
                          "[PortID: 3]", 5);
    std::string strFirst = readFile(strPath);
    EXPECT_TRUE(hasTimeStamp(strFirst)) << strFirst;
    // Skips the 24-character time stamp. The min keeps substr from throwing on a shorter file, so
    // the comparison fails with a readable message instead.
    EXPECT_EQ(strFirst.substr(std::min<size_t>(24, strFirst.size())),
              "ERROR code=14304 module=0x06000002 qw_tcp_source:77 "
              "[CTcpNetSource::initSource] [PortID: 3] Invalid protocol type 5.\n");
    EXPECT_EQ(records().size(), 1u) << "the sink still gets the record";

    // Time stamp and text alone take 24 + 39 = 63 bytes, so 200 records make at least 12600, more
    // than three files of 4096 can hold. Old files must therefore be dropped as well as rotated.
    for (int i = 0; i < 200; ++i) {
        CQWWriteLog::writeLog(QW_LOG_WARNING, (unsigned long)i, QW_LOG_MODULE_TCP_SOURCE,
                              "tcp_connect_obj", 10, "[%s] record %04d padding padding padding",
                              "m", i);
    }
    std::string strLast = readFile(strPath);
    EXPECT_NE(strLast.find("record 0199"), std::string::npos);
    EXPECT_LE(strLast.size(), 4096u);
    std::vector<std::string> vecFiles = objDir.names();
    EXPECT_GE(vecFiles.size(), 2u) << "rotated";
    EXPECT_LE(vecFiles.size(), 3u) << "the current file and at most two old ones";

    // Done while objDir is still in scope, so that later tests do not log into this test's
    // directory.
    ASSERT_TRUE(CQWWriteLog::setLogFile("", 0, 0));  // back to stderr
    CQWWriteLog::setStderr(false);
    CQWWriteLog::writeLog(QW_LOG_ERROR, 0, 0, "f", 1, "after the file");
    EXPECT_EQ(readFile(strPath).find("after the file"), std::string::npos);
}

TEST_F(LogFile, UnopenablePathLeavesLoggingAsItWas) {
    // Directories cannot be created under /proc, so the open fails even when the tests run as
    // root.
    EXPECT_FALSE(CQWWriteLog::setLogFile("/proc/no/such/dir/x.log", 4096, 2));
    CQWWriteLog::writeLog(QW_LOG_ERROR, 0, 0, "f", 1, "still logged");
    EXPECT_EQ(records().size(), 1u);
}

TEST(Clock, MonotonicMillisecondsAndTestHook) {
    // The monotonic clock in milliseconds: a reading of it falls between two
    // readings of the service.
    long long llA = CQWTime::getCurrentTime();
    long long llSteady = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    long long llB = CQWTime::getCurrentTime();
    // Equality is allowed because all three readings can fall within the same millisecond.
    EXPECT_LE(llA, llSteady);
    EXPECT_LE(llSteady, llB);

    // A negative time, then one too large for 32 bits, show that the hook's value comes through
    // unchanged. The second needs no new setClockForTest call, since fakeClock reads the global
    // each time.
    g_llFakeNow = -5000;
    CQWTime::setClockForTest(&fakeClock);
    EXPECT_EQ(CQWTime::getCurrentTime(), -5000);
    g_llFakeNow = 123456789012LL;
    EXPECT_EQ(CQWTime::getCurrentTime(), 123456789012LL);
    // Null brings the real clock back; the hook is static state and would otherwise stay in force
    // for later tests.
    CQWTime::setClockForTest(nullptr);
    EXPECT_GE(CQWTime::getCurrentTime(), llB);
}
