// Helpers of the end-to-end suites: the source object, the read loop and the
// peer end of tests/support with the suites' port IDs and defaults, the
// plug-in's end of a loopback connection (to see what it has left unread in
// the kernel), and the fixture of a source connected in either role.
#ifndef QW_E2E_SUPPORT_H
#define QW_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "frames.h"
#include "log_capture.h"
#include "loopback.h"
#include "peer_end.h"
#include "plugin_source.h"
#include "qelm_fault.h"
#include "read_loop.h"

namespace qwtest {

inline uint32_t nextPortId() {
    static std::atomic<uint32_t> s_ulNext{100};
    return s_ulNext++;
}

// One source object of the plug-in (plugin_source.h), with a port ID of
// the end-to-end suites.
class Source : public PluginSource {
public:
    explicit Source(const std::string& strName = "e2e") : PluginSource(nextPortId(), strName) {}
};

// Calls readDataPacket until the predicate holds (checked after each call)
// or the deadline passes (10 s by default). Packets delivered meanwhile go to
// the callback; results other than ERR_OK and ERR_TIMEOUT fail the test
// unless allowed.
class Pump : public ReadLoop {
public:
    explicit Pump(Source& objSource, uint32_t ulCapacity = 65536)
        : ReadLoop(objSource, ulCapacity, std::chrono::milliseconds(10000)) {}

    void onPacket(std::function<void(const Bytes&)> fn) { m_fnPacket = std::move(fn); }
    void allowReadFail(bool b) { m_bAllowReadFail = b; }

    uint32_t step() override {
        uint32_t ulLen = 0;
        uint32_t ulResult = readOnce(&ulLen);
        if (ulResult == ERR_OK) {
            ++m_ulPackets;
            if (m_fnPacket) m_fnPacket(Bytes(data(), data() + ulLen));
        } else if (ulResult != ERR_TIMEOUT && !(m_bAllowReadFail && ulResult == ERR_READ_FAIL)) {
            ADD_FAILURE() << "readDataPacket gave " << ulResult;
        }
        return ulResult;
    }
    uint32_t packets() const { return m_ulPackets; }

private:
    std::function<void(const Bytes&)> m_fnPacket;
    bool m_bAllowReadFail = false;
    uint32_t m_ulPackets = 0;
};

// A peer connection to an opened source, and the plug-in's end of it (found
// once the plug-in holds it: in the server role only after its accept).
struct Link {
    Link() = default;
    // Implicit, so that PeerSide::connect's connection makes a Link.
    Link(Fd&& objFd) : objPeer(std::move(objFd)) {}
    Fd objPeer;

    int pluginFd() {
        if (m_iPluginFd < 0 && objPeer.valid()) m_iPluginFd = otherEndOf(objPeer.get());
        return m_iPluginFd;
    }
    // Bytes the plug-in has not yet taken from the kernel.
    int unread() { return pluginFd() >= 0 ? unreadBytes(pluginFd()) : -1; }
    bool waitUnread(int iCount) {
        return waitUntil([&] { return unread() == iCount; });
    }

private:
    int m_iPluginFd = -1;
};

// The far end of a source's connection (peer_end.h), by the name of these
// suites.
using PeerSide = PeerEnd;

// Sends one frame and reads until it is delivered: afterwards the source is
// connected and its parse buffer empty.
inline bool warmUp(Link& stLink, Pump& objPump) {
    Bytes payload{0x57, 0x41, 0x52, 0x4D};
    Bytes got;
    objPump.onPacket([&](const Bytes& b) { got = b; });
    if (!sendAll(stLink.objPeer.get(), dollarFrame(payload))) return false;
    bool bOk = objPump.until([&] { return !got.empty(); });
    objPump.onPacket(nullptr);
    return bOk && got == payload && stLink.pluginFd() >= 0;
}

// Fixture of the suites that read a connected source in either role (the
// test's parameter): the source opened, its peer connected and one frame
// delivered, so that the source is connected and its parse buffer empty.
class ConnectedPeerTest : public ::testing::TestWithParam<Role> {
protected:
    void SetUp() override {
        ASSERT_EQ(m_objSource.open(m_objPeer.setup()), ERR_OK);
        m_stLink = m_objPeer.connect(m_objPump);
        ASSERT_TRUE(m_stLink.objPeer.valid());
        ASSERT_TRUE(warmUp(m_stLink, m_objPump));
    }

    // Sends the bytes and waits until all are in the plug-in's socket.
    bool sendQueued(const Bytes& b) {
        return sendAll(m_stLink.objPeer.get(), b) && m_stLink.waitUnread((int)b.size());
    }

    // One readDataPacket into a buffer of the capacity; out holds the packet
    // after ERR_OK, else nothing.
    uint32_t readOnce(Bytes& out, uint32_t ulCapacity = 65536) {
        m_vecArea.resize(ulCapacity);
        uint32_t ulLen = 0;
        uint32_t ulResult = m_objSource.read(m_vecArea.data(), ulCapacity, &ulLen);
        out.assign(m_vecArea.begin(), m_vecArea.begin() + (ulResult == ERR_OK ? ulLen : 0));
        return ulResult;
    }

    LogCapture m_objLog;
    PeerSide m_objPeer{GetParam()};
    Source m_objSource;
    Pump m_objPump{m_objSource};
    Link m_stLink;
    Bytes m_vecArea;
};

}  // namespace qwtest

#endif
