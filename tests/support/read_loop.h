// The host's read loop on one source: readDataPacket into a buffer of a
// fixed capacity, again and again until a condition holds. What each read
// gives is for the derived loop to record (step()); PacketReader keeps it all.
#ifndef QW_TEST_READ_LOOP_H
#define QW_TEST_READ_LOOP_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "plugin_source.h"
#include "wait_until.h"

namespace qwtest {

class ReadLoop {
public:
    ReadLoop(PluginSource& objSource, uint32_t ulCapacity, std::chrono::milliseconds defaultDeadline)
        : m_objSource(objSource),
          m_ulCapacity(ulCapacity),
          m_pcBuf(new uint8_t[ulCapacity]),
          m_defaultDeadline(defaultDeadline) {}
    virtual ~ReadLoop() = default;
    ReadLoop(const ReadLoop&) = delete;
    ReadLoop& operator=(const ReadLoop&) = delete;

    // One read and what the loop records of it; returns the result.
    virtual uint32_t step() = 0;

    // Reads until the predicate holds (checked after each read) or the
    // (scaled) deadline passes.
    template <typename Pred>
    bool until(Pred pred, std::chrono::milliseconds deadline) {
        return waitUntil(
            [&] {
                step();
                return pred();
            },
            deadline, std::chrono::milliseconds(0));
    }
    template <typename Pred>
    bool until(Pred pred) {
        return until(pred, m_defaultDeadline);
    }

    uint32_t lastResult() const { return m_ulLast; }
    uint32_t capacity() const { return m_ulCapacity; }

protected:
    // One readDataPacket; a delivered packet is at data(), *pulLen bytes long.
    uint32_t readOnce(uint32_t* pulLen) {
        uint32_t ulResult = m_objSource.read(m_pcBuf.get(), m_ulCapacity, pulLen);
        if (ulResult == ERR_OK) {
            EXPECT_LE(*pulLen, m_ulCapacity);
        }
        m_ulLast = ulResult;
        return ulResult;
    }
    const uint8_t* data() const { return m_pcBuf.get(); }

private:
    PluginSource& m_objSource;
    uint32_t m_ulCapacity;
    std::unique_ptr<uint8_t[]> m_pcBuf;
    std::chrono::milliseconds m_defaultDeadline;
    uint32_t m_ulLast = ERR_OK;
};

// A read loop that counts the results of its reads and keeps every packet.
class PacketReader : public ReadLoop {
public:
    PacketReader(PluginSource& objSource, uint32_t ulCapacity,
                 std::chrono::milliseconds defaultDeadline = std::chrono::milliseconds(10000))
        : ReadLoop(objSource, ulCapacity, defaultDeadline) {}

    uint32_t step() override {
        uint32_t ulLen = 0;
        uint32_t ulResult = readOnce(&ulLen);
        ++m_mapResults[ulResult];
        if (ulResult == ERR_OK) m_vecGot.emplace_back(data(), data() + ulLen);
        return ulResult;
    }

    std::vector<std::vector<uint8_t>>& got() { return m_vecGot; }
    // How many reads gave the result.
    uint32_t count(uint32_t ulResult) const {
        auto it = m_mapResults.find(ulResult);
        return it == m_mapResults.end() ? 0 : it->second;
    }
    const std::map<uint32_t, uint32_t>& results() const { return m_mapResults; }
    void clearResults() { m_mapResults.clear(); }

private:
    std::vector<std::vector<uint8_t>> m_vecGot;
    std::map<uint32_t, uint32_t> m_mapResults;
};

}  // namespace qwtest

#endif
