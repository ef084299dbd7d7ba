// Byte-exact delivery through the loaded plug-in, in both roles and all three
// framings: a sender thread writes 100,000 frames of random sizes (1 to 1400
// bytes, and now and then one near the 65527-byte frame limit) in random
// chunk sizes over a real TCP connection, and the host loop checks that every
// payload arrives once, in order, identical. The program stream is checked as
// a byte stream: what arrives is what was sent, save at most the last 4 bytes,
// which wait for a fifth.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "e2e_support.h"
#include "log_capture.h"

using namespace qwtest;

namespace {

enum class Framing { Dollar, Prefixed, ProgramStream };

const char* framingName(Framing e) {
    switch (e) {
        case Framing::Dollar:
            return "Dollar";
        case Framing::Prefixed:
            return "Rfc4571";
        case Framing::ProgramStream:
            return "ProgramStream";
    }
    return "?";
}

// splitmix64: fast, and the same sequence in the sender and the checker.
class Rng {
public:
    explicit Rng(uint64_t ullSeed) : m_ullState(ullSeed) {}
    uint64_t next() {
        uint64_t z = (m_ullState += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    uint32_t between(uint32_t ulLow, uint32_t ulHigh) {
        return ulLow + (uint32_t)(next() % (uint64_t)(ulHigh - ulLow + 1));
    }
    void fill(uint8_t* p, size_t n) {
        while (n >= 8) {
            uint64_t v = next();
            std::memcpy(p, &v, 8);
            p += 8;
            n -= 8;
        }
        if (n > 0) {
            uint64_t v = next();
            std::memcpy(p, &v, n);
        }
    }

private:
    uint64_t m_ullState;
};

constexpr uint32_t kFrames = 100000;
constexpr uint32_t kMaxDollarPayload = 65523;    // a 65527-byte frame
constexpr uint32_t kMaxPrefixedPayload = 65525;  // likewise

// The stream of one case, unit by unit: for the framed streams a unit is a
// frame (the payload the host must receive, and its bytes on the wire), for
// the program stream a block of it (the first one begins with the pack start
// code).
class StreamModel {
public:
    StreamModel(Framing eFraming, uint64_t ullSeed) : m_eFraming(eFraming), m_objRng(ullSeed) {}

    uint32_t maxPayload() const {
        return m_eFraming == Framing::Prefixed ? kMaxPrefixedPayload : kMaxDollarPayload;
    }

    // Draws the next unit: its payload, and the header that goes before it on
    // the wire (none for the program stream). Reuses the vector's storage.
    void next(Bytes& payload, Bytes& header) {
        uint32_t ulIndex = m_ulIndex++;
        uint32_t ulMin = m_eFraming == Framing::Prefixed ? 12 : 1;
        uint32_t ulLen;
        if (m_eFraming != Framing::ProgramStream && ulIndex == 777) {
            ulLen = maxPayload();
        } else if (m_eFraming != Framing::ProgramStream && ulIndex % 500 == 250) {
            ulLen = m_objRng.between(65000, maxPayload());
        } else {
            ulLen = m_objRng.between(ulMin, 1400);
        }
        if (m_eFraming == Framing::ProgramStream && ulIndex == 0) ulLen = std::max(ulLen, 18u);
        payload.resize(ulLen);
        m_objRng.fill(payload.data(), ulLen);
        header.clear();
        switch (m_eFraming) {
            case Framing::Dollar:
                header = {0x24, (uint8_t)(2 * m_objRng.between(0, 127)), (uint8_t)(ulLen >> 8),
                          (uint8_t)ulLen};
                break;
            case Framing::Prefixed:
                payload[0] = 0x80;  // RTP version 2, no padding, extension or CSRC
                header = {(uint8_t)(ulLen >> 8), (uint8_t)ulLen};
                break;
            case Framing::ProgramStream:
                if (ulIndex == 0) {
                    Bytes vecStart = packStart();
                    std::memcpy(payload.data(), vecStart.data(), vecStart.size());
                }
                break;
        }
    }

private:
    Framing m_eFraming;
    Rng m_objRng;
    uint32_t m_ulIndex = 0;
};

struct DeliveryCase {
    Role eRole;
    Framing eFraming;
};

class Delivery : public ::testing::TestWithParam<DeliveryCase> {
protected:
    static constexpr uint64_t kSeed = 0x5EED0001;

    // Writes the whole stream in chunks of random size (mostly small, some
    // up to 64 KiB), then leaves the connection open.
    void sendStream(Fd& objPeer) {
        int iOne = 1;
        setIntOption(objPeer.get(), IPPROTO_TCP, TCP_NODELAY, iOne);
        StreamModel objModel(GetParam().eFraming, kSeed);
        Rng objChunks(kSeed ^ 0xC0FFEE);
        auto drawChunk = [&] {
            uint32_t ulKind = objChunks.between(0, 9);
            return ulKind < 5   ? objChunks.between(1, 64)
                   : ulKind < 9 ? objChunks.between(65, 4096)
                                : objChunks.between(4097, 65536);
        };
        Bytes pending, payload, header;
        size_t nOffset = 0;
        size_t nChunk = drawChunk();
        uint64_t ullTotal = 0;
        for (uint32_t i = 0; i <= kFrames; ++i) {
            if (i < kFrames) {
                objModel.next(payload, header);
                pending.insert(pending.end(), header.begin(), header.end());
                pending.insert(pending.end(), payload.begin(), payload.end());
                ullTotal += header.size() + payload.size();
            }
            while (pending.size() - nOffset >= nChunk ||
                   (i == kFrames && nOffset < pending.size())) {
                size_t n = std::min(nChunk, pending.size() - nOffset);
                if (!sendAll(objPeer.get(), pending.data() + nOffset, n)) {
                    m_bSendFailed = true;
                    return;
                }
                nOffset += n;
                nChunk = drawChunk();
            }
            if (nOffset > (1u << 20)) {
                pending.erase(pending.begin(), pending.begin() + (long)nOffset);
                nOffset = 0;
            }
        }
        m_ullTotal = ullTotal;
        m_bSent = true;
    }

    std::atomic<bool> m_bSent{false};
    std::atomic<bool> m_bSendFailed{false};
    std::atomic<uint64_t> m_ullTotal{0};
};

TEST_P(Delivery, EveryPayloadOnceInOrderIdentical) {
    const DeliveryCase c = GetParam();
    const bool bStream = c.eFraming == Framing::ProgramStream;
    LogCapture objLog(QW_LOG_WARNING);
    PeerSide objPeerSide(c.eRole);
    Source objSource;
    ASSERT_EQ(objSource.open(objPeerSide.setup()), ERR_OK);

    Fd objPeer;
    std::thread objSender([&] {
        objPeer = c.eRole == Role::Client
                      ? objPeerSide.listener().accept(std::chrono::milliseconds(30000))
                      : connectWithin(objPeerSide.port());
        if (objPeer.valid()) {
            sendStream(objPeer);
        } else {
            m_bSendFailed = true;
        }
    });

    StreamModel objExpected(c.eFraming, kSeed);
    Bytes payload, header;
    size_t nExpectedAt = 0;  // program stream: next unchecked byte of `payload`
    uint32_t ulFrames = 0;
    uint64_t ullDelivered = 0;
    Rng objCapacities(kSeed ^ 0xCA9A);
    const uint32_t ulAreaSize = bStream ? 65536 : objExpected.maxPayload();
    std::unique_ptr<uint8_t[]> pcAreaBlock(new uint8_t[ulAreaSize]);

    // One readDataPacket, with its checks. Framed streams use an area exactly
    // as large as the largest payload; the program stream an area of random
    // capacity at each call. Each area ends where its heap block ends, so a
    // write past the capacity is caught by AddressSanitizer.
    auto readOne = [&]() -> uint32_t {
        uint32_t ulCapacity = ulAreaSize;
        if (bStream) {
            ulCapacity = objCapacities.between(0, 9) == 0 ? 65536 : objCapacities.between(1, 2000);
        }
        uint8_t* pcArea = pcAreaBlock.get() + (ulAreaSize - ulCapacity);
        uint32_t ulLen = 0;
        uint32_t ulResult = objSource.read(pcArea, ulCapacity, &ulLen);
        if (ulResult != ERR_OK) {
            EXPECT_EQ(ulResult, ERR_TIMEOUT);
            return ulResult;
        }
        if (!bStream) {
            objExpected.next(payload, header);
            EXPECT_EQ(ulLen, payload.size()) << "frame " << ulFrames;
            if (ulLen != payload.size() || std::memcmp(pcArea, payload.data(), ulLen) != 0) {
                ADD_FAILURE() << "frame " << ulFrames << " differs";
                return ERR_FAIL;
            }
            ++ulFrames;
            return ERR_OK;
        }
        EXPECT_LE(ulLen, ulCapacity);
        for (uint32_t ulDone = 0; ulDone < ulLen;) {
            if (nExpectedAt == payload.size()) {
                objExpected.next(payload, header);
                nExpectedAt = 0;
            }
            size_t n = std::min((size_t)(ulLen - ulDone), payload.size() - nExpectedAt);
            if (std::memcmp(pcArea + ulDone, payload.data() + nExpectedAt, n) != 0) {
                ADD_FAILURE() << "stream differs near byte " << ullDelivered + ulDone;
                return ERR_FAIL;
            }
            ulDone += (uint32_t)n;
            nExpectedAt += n;
        }
        ullDelivered += ulLen;
        return ERR_OK;
    };

    auto done = [&] {
        if (m_bSendFailed) return true;
        if (!bStream) return ulFrames == kFrames;
        return m_bSent && ullDelivered + 4 >= m_ullTotal;
    };
    bool bFailed = false;
    bool bFinished = waitUntil(
        [&] {
            bFailed = readOne() == ERR_FAIL;
            return bFailed || done();
        },
        std::chrono::milliseconds(120000), std::chrono::milliseconds(0));
    if (bFailed || !bFinished) {
        objSource->closeDestSource();  // a sender blocked on a full socket gets a reset
    }
    objSender.join();
    ASSERT_FALSE(bFailed);
    ASSERT_FALSE(m_bSendFailed);
    ASSERT_TRUE(bFinished) << ulFrames << " frames, " << ullDelivered << " bytes delivered";

    // Everything sent has been taken from the socket; nothing more comes.
    int iPluginFd = otherEndOf(objPeer.get());
    ASSERT_GE(iPluginFd, 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            if (unreadBytes(iPluginFd) != 0) {
                readOne();
                return false;
            }
            return readOne() == ERR_TIMEOUT;
        },
        std::chrono::milliseconds(10000), std::chrono::milliseconds(0)));
    if (bStream) {
        EXPECT_LE(m_ullTotal - ullDelivered, 4u) << "total " << m_ullTotal;
    } else {
        EXPECT_EQ(ulFrames, kFrames);
    }

    // No framing error and no failure was logged.
    size_t nConnectNotices = c.eRole == Role::Server ? 1 : 0;
    std::vector<std::string> vecTexts = objLog.texts();
    EXPECT_EQ(objLog.count("Success to establish Tcp connect."), nConnectNotices);
    EXPECT_EQ(vecTexts.size(), nConnectNotices) << (vecTexts.empty() ? "" : vecTexts.back());
    objSource->closeDestSource();
}

INSTANTIATE_TEST_SUITE_P(RolesAndFramings, Delivery,
                         ::testing::Values(DeliveryCase{Role::Client, Framing::Dollar},
                                           DeliveryCase{Role::Server, Framing::Dollar},
                                           DeliveryCase{Role::Client, Framing::Prefixed},
                                           DeliveryCase{Role::Server, Framing::Prefixed},
                                           DeliveryCase{Role::Client, Framing::ProgramStream},
                                           DeliveryCase{Role::Server, Framing::ProgramStream}),
                         [](const ::testing::TestParamInfo<DeliveryCase>& info) {
                             return std::string(roleName(info.param.eRole)) +
                                    framingName(info.param.eFraming);
                         });

}  // namespace
