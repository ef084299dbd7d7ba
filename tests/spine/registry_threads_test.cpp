// The registry under concurrent creation and deletion from several host
// threads, through the loaded plug-in. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "plugin_source.h"

using namespace qwtest;

namespace {

const int kThreads = 8;

// Lets a group of threads start a step together.
class Barrier {
public:
    explicit Barrier(int lCount) : m_lCount(lCount) {}
    void arriveAndWait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        int lGeneration = m_lGeneration;
        if (++m_lArrived == m_lCount) {
            m_lArrived = 0;
            ++m_lGeneration;
            m_cond.notify_all();
            return;
        }
        m_cond.wait(lock, [&] { return m_lGeneration != lGeneration; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_lCount;
    int m_lArrived = 0;
    int m_lGeneration = 0;
};

}  // namespace

// Each thread works on port IDs of its own (create, create again, name,
// sometimes open, delete) while all of them also create and delete a few
// shared port IDs. Every object stays the one object of its port ID, and no
// descriptor is left open when all is deleted.
TEST(RegistryThreads, ManyPortIdsCreatedAndDeletedConcurrently) {
    LogCapture log(QW_LOG_WARNING);
    int lFds = countOpenFds();
    const int kRounds = 300;
    const uint32_t kShared[] = {50, 51, 52, 53};
    std::atomic<int> lFailures{0};
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kThreads; ++t) {
        vecThreads.emplace_back([&, t] {
            std::map<uint32_t, std::string> mapNames;  // live own objects and their names
            for (int i = 0; i < kRounds; ++i) {
                uint32_t ulOwn = 1000 + (uint32_t)t * 1000 + (uint32_t)(i % 40);
                std::string strName = "t" + std::to_string(t) + "-" + std::to_string(i);
                CISourceFilter* pSource = createRaw(ulOwn, strName);
                if (pSource == nullptr || createRaw(ulOwn, "other") != pSource) {
                    ++lFailures;
                    continue;
                }
                auto it = mapNames.find(ulOwn);
                const std::string& strWant = it != mapNames.end() ? it->second : strName;
                if (pSource->getFilterName() != strWant) ++lFailures;
                mapNames.emplace(ulOwn, strName);
                if (i % 10 == 0) {
                    pSource->initSource(PROTOCOL_TCP_SERVER);
                    pSource->setLocalAddr("127.0.0.1", 0);
                    if (pSource->openDestSource() != ERR_OK) ++lFailures;
                }
                if (i % 3 == 0) {
                    if (deleteRaw(ulOwn) != ERR_OK) ++lFailures;
                    mapNames.erase(ulOwn);
                }
                uint32_t ulShared = kShared[(i + t) % 4];
                if ((i + t) % 2 == 0) {
                    if (createRaw(ulShared, "shared") == nullptr) ++lFailures;
                } else if (deleteRaw(ulShared) != ERR_OK) {
                    ++lFailures;
                }
            }
            for (const auto& entry : mapNames) {
                deleteRaw(entry.first);
            }
        });
    }
    for (std::thread& th : vecThreads) th.join();
    EXPECT_EQ(lFailures.load(), 0);

    for (uint32_t ulShared : kShared) deleteRaw(ulShared);
    for (int t = 0; t < kThreads; ++t) {
        uint32_t ulOwn = 1000 + (uint32_t)t * 1000;
        CISourceFilter* pSource = createRaw(ulOwn, "after");
        ASSERT_NE(pSource, nullptr);
        EXPECT_EQ(pSource->getFilterName(), "after") << "every own object was deleted";
        deleteRaw(ulOwn);
    }
    EXPECT_EQ(countOpenFds(), lFds);
    EXPECT_TRUE(log.entries().empty());
}

// All threads ask for the same new port ID at once: one object is created
// and every caller gets it, with the name of whichever call came first.
TEST(RegistryThreads, SimultaneousCreatesOfOnePortIdShareOneObject) {
    const int kRounds = 50;
    Barrier objStart(kThreads);
    std::vector<CISourceFilter*> vecGot((size_t)kThreads * kRounds, nullptr);
    std::vector<std::thread> vecThreads;
    for (int t = 0; t < kThreads; ++t) {
        vecThreads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                objStart.arriveAndWait();
                vecGot[(size_t)r * kThreads + t] =
                    createRaw(9000 + (uint32_t)r, "racer" + std::to_string(t));
            }
        });
    }
    for (std::thread& th : vecThreads) th.join();
    for (int r = 0; r < kRounds; ++r) {
        CISourceFilter* pFirst = vecGot[(size_t)r * kThreads];
        ASSERT_NE(pFirst, nullptr);
        std::set<CISourceFilter*> setDistinct(vecGot.begin() + r * kThreads,
                                              vecGot.begin() + (r + 1) * kThreads);
        EXPECT_EQ(setDistinct.size(), 1u) << "round " << r;
        EXPECT_EQ(pFirst->getFilterName().rfind("racer", 0), 0u);
        EXPECT_EQ(deleteRaw(9000 + (uint32_t)r), ERR_OK);
    }
}
