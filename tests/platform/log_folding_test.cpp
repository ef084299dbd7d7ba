// Folding of repeated records in the logging library: scripted sequences on
// the test clock, random sequences and concurrent writers that must account
// for every record, the bounded table, the counts handed over when the sink
// changes and when the process exits, and the loaded plug-in under load from
// several failing sources.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "plugin_source.h"
#include "qw_time.h"
#include "qw_write_log.h"

namespace {

std::atomic<long long> g_llNow{0};
long long testClock() { return g_llNow.load(); }

struct Written {
    long long llAt;  // test clock when the sink saw it
    int lLevel;
    unsigned long ulCode;
    unsigned long ulModule;
    std::string strFile;
    unsigned long ulLine;
    std::string strText;

    std::string site() const {
        return strFile + ":" + std::to_string(ulLine) + "/" + std::to_string(lLevel) + "/" +
               std::to_string(ulCode);
    }
    // N of a " [repeated N times]" record, or -1.
    long long repeats() const {
        size_t ulAt = strText.rfind(" [repeated ");
        if (ulAt == std::string::npos || strText.size() < 7 ||
            strText.compare(strText.size() - 7, 7, " times]") != 0) {
            return -1;
        }
        return std::atoll(strText.c_str() + ulAt + 11);
    }
};

// The sink, the test clock and the window of one test; everything restored.
class FoldFixture : public ::testing::Test {
protected:
    void SetUp() override {
        g_llNow = 0;
        CQWTime::setClockForTest(&testClock);
        m_pSink.reset(new qwtest::ScopedLogSink(&FoldFixture::onRecord, this, QW_LOG_INFO, 1000));
    }
    void TearDown() override {
        m_pSink.reset();
        CQWTime::setClockForTest(nullptr);
    }
    std::vector<Written> written() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_vecWritten;
    }
    void clearWritten() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_vecWritten.clear();
    }

private:
    static void onRecord(const QwLogRecord* p, void* pUser) {
        FoldFixture* pSelf = static_cast<FoldFixture*>(pUser);
        std::lock_guard<std::mutex> guard(pSelf->m_mutex);
        pSelf->m_vecWritten.push_back(Written{g_llNow.load(), (int)p->eLevel, p->ulCode,
                                              p->ulModule, p->pszFile, p->ulLine, p->pszText});
    }

    std::mutex m_mutex;
    std::vector<Written> m_vecWritten;
    std::unique_ptr<qwtest::ScopedLogSink> m_pSink;
};

// Call sites of the scripts, one per letter; 'F' is a flush.
void act(char c, int lValue) {
    switch (c) {
        case 'A':  // the site most cases repeat
            CQWWriteLog::writeLog(QW_LOG_ERROR, 1, QW_LOG_MODULE_TCP_SOURCE, "fa", 10,
                                  "[%s] a %d", "m", lValue);
            break;
        case 'B':
            CQWWriteLog::writeLog(QW_LOG_ERROR, 1, QW_LOG_MODULE_TCP_SOURCE, "fb", 20, "[%s] b",
                                  "m");
            break;
        case 'c':  // A's file and line, another code
            CQWWriteLog::writeLog(QW_LOG_ERROR, 2, QW_LOG_MODULE_TCP_SOURCE, "fa", 10,
                                  "[%s] a %d", "m", lValue);
            break;
        case 'l':  // A's file and line, another level
            CQWWriteLog::writeLog(QW_LOG_WARNING, 1, QW_LOG_MODULE_TCP_SOURCE, "fa", 10,
                                  "[%s] a %d", "m", lValue);
            break;
        case 'd':  // below the minimum level
            CQWWriteLog::writeLog(QW_LOG_DEBUG, 1, QW_LOG_MODULE_TCP_SOURCE, "fd", 30, "d");
            break;
        case 'F':
            CQWWriteLog::flush();
            break;
    }
}

struct Step {
    long long llAt;  // test clock, ms
    char cWhat;
    int lValue;      // printed by A, c and l: tells which record was written
};

struct ScriptCase {
    const char* pszName;
    unsigned long ulWindow;
    std::vector<Step> vecSteps;
    std::vector<std::string> vecExpected;  // site and text of each written record
};

}  // namespace

TEST(Folding, DefaultWindowIsOneSecond) { EXPECT_EQ(CQWWriteLog::getFoldWindow(), 1000u); }

// What is written, and when, for scripted sequences: the window opens at a
// written record; repeats inside it are counted; the count is written once
// the window has ended, at the next record from any site (or at a flush),
// before that record.
TEST_F(FoldFixture, ScriptedSequences) {
    const ScriptCase astCases[] = {
        {"repeats inside the window are counted; the next record after it brings the count",
         1000,
         {{0, 'A', 0}, {1, 'A', 1}, {999, 'A', 2}, {1000, 'B', 0}},
         {"fa:10/4/1 [m] a 0", "fa:10/4/1 [m] a 0 [repeated 2 times]", "fb:20/4/1 [m] b"}},
        {"the site's own record after the window: the count, then a new window", 1000,
         {{0, 'A', 0}, {500, 'A', 1}, {1000, 'A', 2}, {1001, 'A', 3}, {1001, 'F', 0}},
         {"fa:10/4/1 [m] a 0", "fa:10/4/1 [m] a 0 [repeated 1 times]", "fa:10/4/1 [m] a 2",
          "fa:10/4/1 [m] a 2 [repeated 1 times]"}},
        {"another code or level at the same line is another site", 1000,
         {{0, 'A', 0}, {1, 'c', 1}, {2, 'l', 2}, {3, 'A', 3}, {4, 'c', 4}, {5, 'F', 0}},
         {"fa:10/4/1 [m] a 0", "fa:10/4/2 [m] a 1", "fa:10/3/1 [m] a 2",
          "fa:10/4/1 [m] a 0 [repeated 1 times]", "fa:10/4/2 [m] a 1 [repeated 1 times]"}},
        {"records a window apart are all written, with no count", 1000,
         {{0, 'A', 0}, {1000, 'A', 1}, {2000, 'A', 2}, {2000, 'F', 0}},
         {"fa:10/4/1 [m] a 0", "fa:10/4/1 [m] a 1", "fa:10/4/1 [m] a 2"}},
        {"a record below the minimum level brings a due count, and is not written", 1000,
         {{0, 'A', 0}, {1, 'A', 1}, {999, 'd', 0}, {1000, 'd', 0}},
         {"fa:10/4/1 [m] a 0", "fa:10/4/1 [m] a 0 [repeated 1 times]"}},
        {"a flush writes the counts of windows still open; the next record opens a new one",
         1000,
         {{0, 'A', 0}, {1, 'A', 1}, {2, 'F', 0}, {3, 'A', 3}, {4, 'A', 4}, {5, 'F', 0}},
         {"fa:10/4/1 [m] a 0", "fa:10/4/1 [m] a 0 [repeated 1 times]", "fa:10/4/1 [m] a 3",
          "fa:10/4/1 [m] a 3 [repeated 1 times]"}},
        {"window 0: folding off", 0,
         {{0, 'A', 0}, {0, 'A', 1}, {0, 'A', 2}, {0, 'F', 0}},
         {"fa:10/4/1 [m] a 0", "fa:10/4/1 [m] a 1", "fa:10/4/1 [m] a 2"}},
        {"a window of 50 ms", 50,
         {{0, 'A', 0}, {49, 'A', 1}, {50, 'A', 2}, {60, 'A', 3}, {99, 'B', 0}, {100, 'B', 0},
          {149, 'B', 0}, {149, 'F', 0}},
         {"fa:10/4/1 [m] a 0", "fa:10/4/1 [m] a 0 [repeated 1 times]", "fa:10/4/1 [m] a 2",
          "fb:20/4/1 [m] b", "fa:10/4/1 [m] a 2 [repeated 1 times]",
          "fb:20/4/1 [m] b [repeated 1 times]", "fb:20/4/1 [m] b"}},
    };
    for (const ScriptCase& c : astCases) {
        CQWWriteLog::setFoldWindow(c.ulWindow);
        for (const Step& st : c.vecSteps) {
            g_llNow = st.llAt;
            act(st.cWhat, st.lValue);
        }
        std::vector<std::string> vecGot;
        for (const Written& w : written()) {
            vecGot.push_back(w.site() + " " + w.strText);
            EXPECT_EQ(w.ulModule, QW_LOG_MODULE_TCP_SOURCE) << c.pszName;
        }
        EXPECT_EQ(vecGot, c.vecExpected) << c.pszName;
        // Leave nothing open for the next case.
        CQWWriteLog::flush();
        g_llNow = 1000000;
        CQWWriteLog::setFoldWindow(0);
        clearWritten();
    }
}

// A folded record is not formatted: its %n would store into the variable.
TEST_F(FoldFixture, FoldedRecordIsNotFormatted) {
    int lFirst = -1, lFolded = -1;
    CQWWriteLog::writeLog(QW_LOG_ERROR, 9, 0, "fn", 1, "x%n", &lFirst);
    CQWWriteLog::writeLog(QW_LOG_ERROR, 9, 0, "fn", 1, "x%n", &lFolded);
    EXPECT_EQ(lFirst, 1);
    EXPECT_EQ(lFolded, -1) << "a folded record was formatted";
    CQWWriteLog::flush();
    ASSERT_EQ(written().size(), 2u);
    EXPECT_EQ(written()[1].strText, "x [repeated 1 times]");
}

// Random sequences from several sites, with random clock steps and windows:
// every record is accounted for (written, or counted in a later record of
// its site), two written records of one site are at least a window apart,
// and each count is written after its window has ended (or at the flush),
// before the site's next written record.
TEST_F(FoldFixture, RandomSequencesAccountForEveryRecord) {
    std::mt19937 gen(20261224);
    const unsigned long aulWindows[] = {1, 7, 250, 1000};
    for (int lRun = 0; lRun < 300; ++lRun) {
        unsigned long ulWindow = aulWindows[gen() % 4];
        CQWWriteLog::setFoldWindow(ulWindow);
        g_llNow = 0;
        std::map<std::string, uint64_t> mapCalls;
        int lCalls = 1 + (int)(gen() % 400);
        long long llMaxStep = 1 + (long long)(gen() % (2 * ulWindow + 2));
        for (int i = 0; i < lCalls; ++i) {
            g_llNow += (long long)(gen() % (uint32_t)llMaxStep);
            int lSite = (int)(gen() % 6);
            tagQwLogLevel eLevel = lSite == 5 ? QW_LOG_WARNING : QW_LOG_ERROR;
            unsigned long ulCode = lSite == 4 ? 7 : 1;
            unsigned long ulLine = lSite < 4 ? 100 + (unsigned long)lSite : 100;
            CQWWriteLog::writeLog(eLevel, ulCode, 0, lSite % 2 == 0 ? "even" : "odd", ulLine,
                                  "call %d", i);
            ++mapCalls[Written{0, (int)eLevel, ulCode, 0, lSite % 2 == 0 ? "even" : "odd",
                               ulLine, ""}.site()];
        }
        long long llFlushAt = g_llNow.load() + 1;
        g_llNow = llFlushAt;
        CQWWriteLog::flush();

        std::map<std::string, uint64_t> mapSeen;
        std::map<std::string, long long> mapOpenedAt;  // last written record of each site
        std::map<std::string, bool> mapCounted;        // its count already written
        for (const Written& w : written()) {
            std::string strSite = w.site();
            long long llRepeats = w.repeats();
            if (llRepeats < 0) {
                auto it = mapOpenedAt.find(strSite);
                if (it != mapOpenedAt.end()) {
                    ASSERT_GE(w.llAt - it->second, (long long)ulWindow)
                        << "run " << lRun << ": " << strSite << " written twice in one window";
                }
                mapOpenedAt[strSite] = w.llAt;
                mapCounted[strSite] = false;
                mapSeen[strSite] += 1;
            } else {
                ASSERT_GT(llRepeats, 0) << "run " << lRun;
                ASSERT_TRUE(mapOpenedAt.count(strSite) != 0 && !mapCounted[strSite])
                    << "run " << lRun << ": a count without its written record: " << w.strText;
                ASSERT_TRUE(w.llAt == llFlushAt ||
                            w.llAt - mapOpenedAt[strSite] >= (long long)ulWindow)
                    << "run " << lRun << ": count written inside its window";
                mapCounted[strSite] = true;
                mapSeen[strSite] += (uint64_t)llRepeats;
            }
        }
        ASSERT_EQ(mapSeen, mapCalls) << "run " << lRun << ", window " << ulWindow;
        clearWritten();
    }
}

// The table of call sites is bounded: with 64 sites in open windows, a 65th
// site's records are all written; once windows end, it folds like any other.
TEST_F(FoldFixture, FullTableWritesFurtherSitesUnfolded) {
    for (unsigned long ulLine = 1; ulLine <= 64; ++ulLine) {
        CQWWriteLog::writeLog(QW_LOG_ERROR, 1, 0, "many", ulLine, "site %lu", ulLine);
    }
    for (int i = 0; i < 3; ++i) CQWWriteLog::writeLog(QW_LOG_ERROR, 1, 0, "extra", 1, "extra");
    std::vector<Written> vec = written();
    ASSERT_EQ(vec.size(), 64u + 3u);
    for (size_t i = 64; i < vec.size(); ++i) EXPECT_EQ(vec[i].strText, "extra");

    g_llNow = 1000;
    for (int i = 0; i < 3; ++i) CQWWriteLog::writeLog(QW_LOG_ERROR, 1, 0, "extra", 1, "extra");
    CQWWriteLog::flush();
    vec = written();
    ASSERT_EQ(vec.size(), 64u + 3u + 2u);
    EXPECT_EQ(vec[67].strText, "extra");
    EXPECT_EQ(vec[68].strText, "extra [repeated 2 times]");
}

namespace {
std::vector<std::string> g_vecOtherSink;
void otherSink(const QwLogRecord* p, void*) { g_vecOtherSink.push_back(p->pszText); }
}  // namespace

// A host that replaces or removes its sink gets the counts folded so far
// first; the new sink does not see them.
TEST_F(FoldFixture, SinkChangeHandsTheCountsToTheOldSink) {
    g_vecOtherSink.clear();
    CQWWriteLog::writeLog(QW_LOG_ERROR, 1, 0, "fs", 1, "s");
    CQWWriteLog::writeLog(QW_LOG_ERROR, 1, 0, "fs", 1, "s");
    CQWWriteLog::setSink(&otherSink, nullptr);
    CQWWriteLog::flush();
    EXPECT_TRUE(g_vecOtherSink.empty());
    std::vector<Written> vec = written();
    ASSERT_EQ(vec.size(), 2u);
    EXPECT_EQ(vec[1].strText, "s [repeated 1 times]");
    EXPECT_EQ(vec[1].lLevel, 4);
    EXPECT_EQ(vec[1].strFile, "fs");
    EXPECT_EQ(vec[1].ulLine, 1u);
}

// A new window length: counts folded so far are written at once when
// folding goes off, at the next record (before it) otherwise; every window
// starts afresh.
TEST_F(FoldFixture, WindowChangeWritesTheCounts) {
    for (unsigned long ulNewWindow : {0ul, 500ul, 5000ul}) {
        SCOPED_TRACE(ulNewWindow);
        CQWWriteLog::setFoldWindow(1000);
        g_llNow = 100;
        CQWWriteLog::writeLog(QW_LOG_ERROR, 1, 0, "fw", 1, "w");
        CQWWriteLog::writeLog(QW_LOG_ERROR, 1, 0, "fw", 1, "w");
        CQWWriteLog::setFoldWindow(ulNewWindow);
        std::vector<Written> vec = written();
        ASSERT_EQ(vec.size(), ulNewWindow == 0 ? 2u : 1u);
        CQWWriteLog::writeLog(QW_LOG_ERROR, 1, 0, "fw", 1, "w");
        CQWWriteLog::writeLog(QW_LOG_ERROR, 1, 0, "fw", 1, "w");
        CQWWriteLog::flush();
        std::vector<std::string> vecTexts;
        for (const Written& w : written()) vecTexts.push_back(w.strText);
        std::vector<std::string> vecExpected = {"w", "w [repeated 1 times]", "w"};
        vecExpected.push_back(ulNewWindow == 0 ? "w" : "w [repeated 1 times]");
        EXPECT_EQ(vecTexts, vecExpected);
        clearWritten();
    }
}

#if !defined(_WIN32)  // forks a child
// Counts still folded when the process exits are written to stderr.
TEST(FoldingAtExit, CountsReachStderrWhenTheProcessExits) {
    int aiPipe[2];
    ASSERT_EQ(pipe(aiPipe), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(aiPipe[1], 2);
        close(aiPipe[0]);
        CQWWriteLog::setSink(nullptr, nullptr);
        CQWWriteLog::setStderr(true);
        CQWWriteLog::setFoldWindow(60000);
        for (int i = 0; i < 5; ++i) {
            CQWWriteLog::writeLog(QW_LOG_ERROR, 14308, QW_LOG_MODULE_TCP_SOURCE, "qw_tcp_source",
                                  42, "[%s] %s exit test.", "m", "[PortID: 1]");
        }
        std::exit(0);  // runs the library's teardown
    }
    close(aiPipe[1]);
    std::string strOut;
    char acBuf[4096];
    ssize_t n;
    while ((n = read(aiPipe[0], acBuf, sizeof acBuf)) > 0) strOut.append(acBuf, (size_t)n);
    close(aiPipe[0]);
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << strOut;
    EXPECT_NE(strOut.find("ERROR code=14308 module=0x06000002 qw_tcp_source:42 [m] [PortID: 1] "
                          "exit test.\n"),
              std::string::npos)
        << strOut;
    EXPECT_NE(strOut.find("ERROR code=14308 module=0x06000002 qw_tcp_source:42 [m] [PortID: 1] "
                          "exit test. [repeated 4 times]\n"),
              std::string::npos)
        << strOut;
}
#endif

// Writers on several threads, over several sites, with the clock moving:
// after a flush every record is accounted for, site by site.
TEST_F(FoldFixture, ConcurrentWritersLoseNoRecord) {
    CQWWriteLog::setFoldWindow(20);
    const int kThreads = 6, kSites = 5, kPerThread = 4000;
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kThreads; ++t) {
        vecThreads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                if (i % 16 == 0) g_llNow.fetch_add(1);
                unsigned long ulLine = (unsigned long)((i + t) % kSites);
                CQWWriteLog::writeLog(QW_LOG_ERROR, 1, 0, "threads", ulLine, "t%d i%d", t, i);
            }
        });
    }
    for (std::thread& th : vecThreads) th.join();
    CQWWriteLog::flush();
    std::map<unsigned long, uint64_t> mapSeen;
    size_t ulWritten = 0;
    for (const Written& w : written()) {
        long long llRepeats = w.repeats();
        mapSeen[w.ulLine] += llRepeats < 0 ? 1 : (uint64_t)llRepeats;
        ulWritten += 1;
    }
    ASSERT_EQ(mapSeen.size(), (size_t)kSites);
    for (const auto& kv : mapSeen) {
        EXPECT_EQ(kv.second, (uint64_t)(kThreads * kPerThread / kSites)) << "line " << kv.first;
    }
    EXPECT_LT(ulWritten, (size_t)(kThreads * kPerThread)) << "nothing was folded";
}

// The loaded plug-in, several client sources on their own threads facing a
// sender that is down: each failed read hands its two level-4 records to
// the library, which writes each call site once per window, then its count.
// The test clock stands still, so the whole run is one window.
TEST(FoldingPlugin, FailingSourcesOnSeveralThreadsFoldPerCallSite) {
    const int kSources = 6, kReads = 15;
    g_llNow = 5000;
    CQWTime::setClockForTest(&testClock);
    std::vector<uint32_t> vecResults;
    {
        qwtest::LogCapture objLog(QW_LOG_ERROR, 1000);
        // A port that refuses: bound, not listening.
        qwtest::Fd objRefuser(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in stAddr = qwtest::makeAddr("127.0.0.1", 0);
        ASSERT_EQ(::bind(objRefuser.get(), reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr), 0);
        uint16_t usPort = qwtest::localPort(objRefuser.get());

        std::mutex objResultMutex;
        std::vector<std::thread> vecThreads;
        for (int s = 0; s < kSources; ++s) {
            vecThreads.emplace_back([&, s] {
                std::vector<uint32_t> vecMine;
                {
                    qwtest::PluginSource objSource(4100 + (uint32_t)s, "fold");
                    // No receive-failure limit, no attempt budget.
                    vecMine.push_back(objSource.open(
                        qwtest::withReconnect(qwtest::loopbackSettings(qwtest::Role::Client, usPort), 0, 0)));
                    uint8_t acBuf[2048];
                    for (int i = 0; i < kReads; ++i) vecMine.push_back(objSource.read(acBuf, sizeof acBuf));
                }
                std::lock_guard<std::mutex> guard(objResultMutex);
                vecResults.insert(vecResults.end(), vecMine.begin(), vecMine.end());
            });
        }
        for (std::thread& th : vecThreads) th.join();
        CQWWriteLog::flush();

        ASSERT_EQ(vecResults.size(), (size_t)(kSources * (kReads + 1)));
        EXPECT_EQ(std::count(vecResults.begin(), vecResults.end(), (uint32_t)ERR_OK), kSources)
            << "every open succeeds";
        EXPECT_EQ(std::count(vecResults.begin(), vecResults.end(), (uint32_t)ERR_READ_FAIL),
                  kSources * kReads)
            << "every read fails: the sender is down";

        struct Site {
            const char* pszText;  // the text behind the method name and port prefix
            const char* pszFile;
            unsigned long ulCode;
        } astSites[] = {
            {"failed to create tcp connect.", "tcp_connect_obj", ERR_FAIL},
            {"failed to read data packet from tcp socket.", "qw_tcp_source", ERR_READ_FAIL},
        };
        for (const Site& site : astSites) {
            std::vector<qwtest::LogEntry> vec = objLog.matching(site.pszText);
            ASSERT_EQ(vec.size(), 2u) << site.pszText << ": the first record and its count";
            for (const qwtest::LogEntry& e : vec) {
                EXPECT_EQ(e.level, 4) << e.text;
                EXPECT_EQ(e.code, site.ulCode) << e.text;
                EXPECT_EQ(e.file, site.pszFile) << e.text;
                EXPECT_EQ(e.module, QW_LOG_MODULE_TCP_SOURCE) << e.text;
            }
            EXPECT_EQ(vec[1].text, vec[0].text + " [repeated " +
                                       std::to_string(kSources * kReads - 1) + " times]");
        }
        EXPECT_EQ(objLog.entries().size(), 4u) << ::testing::PrintToString(objLog.texts());
    }
    CQWTime::setClockForTest(nullptr);
}

// The receiver tool keeps the default window: facing a sender that is down,
// it writes fewer lines than the plug-in hands over, and the lines account
// for every failed read (the last counts written as the tool exits).
TEST(FoldingPlugin, ReceiverToolFoldsAndAccountsForEveryFailedRead) {
#ifndef QW_RECEIVER_PATH
    GTEST_SKIP() << "built without the tools";
#else
    qwtest::Fd objRefuser(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));  // bound, not listening
    sockaddr_in stAddr = qwtest::makeAddr("127.0.0.1", 0);
    ASSERT_EQ(::bind(objRefuser.get(), reinterpret_cast<sockaddr*>(&stAddr), sizeof stAddr), 0);
    std::string strCommand = std::string(QW_RECEIVER_PATH) + " --client 127.0.0.1:" +
                             std::to_string(qwtest::localPort(objRefuser.get())) +
                             " --reconnect 0:0 --duration 2 2>&1";
    FILE* pPipe = popen(strCommand.c_str(), "r");
    ASSERT_NE(pPipe, nullptr);
    std::string strOut;
    char acBuf[4096];
    size_t n;
    while ((n = fread(acBuf, 1, sizeof acBuf, pPipe)) > 0) strOut.append(acBuf, n);
    int iStatus = pclose(pPipe);
#if defined(_WIN32)
    int iExit = iStatus;  // the exit code itself
#else
    int iExit = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
#endif
    EXPECT_EQ(iExit, 5) << "no packet came: status 5\n" << strOut;

    size_t ulAt = strOut.find("read_failures=");
    ASSERT_NE(ulAt, std::string::npos) << strOut;
    long long llFailures = std::atoll(strOut.c_str() + ulAt + 14);
    ASSERT_GT(llFailures, 0) << strOut;
    for (const char* pszText : {"failed to create tcp connect.",
                                "failed to read data packet from tcp socket."}) {
        long long llAccounted = 0, llLines = 0;
        std::istringstream objLines(strOut);
        std::string strLine;
        while (std::getline(objLines, strLine)) {
            if (strLine.find(pszText) == std::string::npos) continue;
            ++llLines;
            Written w{0, 0, 0, 0, "", 0, strLine};
            llAccounted += w.repeats() < 0 ? 1 : w.repeats();
        }
        EXPECT_EQ(llAccounted, llFailures) << pszText << "\n" << strOut;
        EXPECT_LT(llLines, llFailures) << pszText << ": nothing folded\n" << strOut;
    }
#endif
}
