// Helpers of the end-to-end suites: a source object created through the
// loaded plug-in and configured as a host does, the plug-in's end of a
// loopback connection (to see what it has left unread in the kernel), and a
// loop that drives readDataPacket until a condition holds.
#ifndef QW_E2E_SUPPORT_H
#define QW_E2E_SUPPORT_H

#include <dirent.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "frames.h"
#include "loopback.h"
#include "plugin_loader.h"
#include "qelm_fault.h"

namespace qwtest {

enum class Role { Client, Server };

inline const char* roleName(Role eRole) { return eRole == Role::Client ? "Client" : "Server"; }

// How a test configures its source, in the order a host calls the setters.
struct SourceSetup {
    Role eRole = Role::Client;
    uint16_t usPort = 0;  // client: the peer's port; server: the port to listen on
    bool bNat = false;    // call setNatInfo
    uint32_t ulNatMode = 0;
    std::string strNatCode;
    bool bReconnect = false;  // call setReconnectParam
    uint32_t ulMaxRecvFailTimes = 0;
    uint32_t ulMaxConnectTimes = 0;
};

inline uint32_t nextPortId() {
    static std::atomic<uint32_t> s_ulNext{100};
    return s_ulNext++;
}

// One source object of the plug-in, deleted through deleteSourceFilter.
class Source {
public:
    explicit Source(const std::string& strName = "e2e") : m_ulPortID(nextPortId()) {
        m_pSource = PluginLoader::shared().create(m_ulPortID, strName);
        if (m_pSource == nullptr) throw std::runtime_error("createSourceFilter gave null");
    }
    ~Source() { PluginLoader::shared().destroy(m_ulPortID); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    CISourceFilter* operator->() const { return m_pSource; }
    CISourceFilter* get() const { return m_pSource; }
    uint32_t portId() const { return m_ulPortID; }

    // Configures and opens; returns the result of openDestSource.
    uint32_t open(const SourceSetup& stSetup) {
        uint32_t ulType = stSetup.eRole == Role::Client ? PROTOCOL_TCP_CLIENT : PROTOCOL_TCP_SERVER;
        uint32_t ulResult = m_pSource->initSource(ulType);
        if (ulResult != ERR_OK) return ulResult;
        if (stSetup.eRole == Role::Client) {
            m_pSource->setLocalAddr("0.0.0.0", 0);
            m_pSource->setRemoteAddr("127.0.0.1", stSetup.usPort);
        } else {
            m_pSource->setLocalAddr("0.0.0.0", stSetup.usPort);
            m_pSource->setRemoteAddr("", 0);
        }
        if (stSetup.bNat) asNat(m_pSource)->setNatInfo(stSetup.ulNatMode, stSetup.strNatCode);
        if (stSetup.bReconnect) {
            m_pSource->setReconnectParam(stSetup.ulMaxRecvFailTimes, stSetup.ulMaxConnectTimes);
        }
        return m_pSource->openDestSource();
    }

    // One readDataPacket into a buffer of the given capacity. The host must
    // never see ERR_TCP_CONNECTED, whatever the call.
    uint32_t read(uint8_t* pcBuf, uint32_t ulCapacity, uint32_t* pulLen = nullptr) {
        CMediaPacket objPacket(pcBuf, ulCapacity);
        uint32_t ulResult = m_pSource->readDataPacket(&objPacket);
        EXPECT_NE(ulResult, (uint32_t)ERR_TCP_CONNECTED) << "the host saw ERR_TCP_CONNECTED";
        if (pulLen != nullptr) *pulLen = objPacket.getDataLen();
        return ulResult;
    }

private:
    uint32_t m_ulPortID;
    CISourceFilter* m_pSource = nullptr;
};

// Calls readDataPacket until the predicate holds (checked after each call)
// or the deadline passes. Packets delivered meanwhile go to the callback;
// results other than ERR_OK and ERR_TIMEOUT fail the test unless allowed.
class Pump {
public:
    explicit Pump(Source& objSource, uint32_t ulCapacity = 65536)
        : m_objSource(objSource), m_ulCapacity(ulCapacity), m_pcBuf(new uint8_t[ulCapacity]) {}

    void onPacket(std::function<void(const Bytes&)> fn) { m_fnPacket = std::move(fn); }
    void allowReadFail(bool b) { m_bAllowReadFail = b; }

    template <typename Pred>
    bool until(Pred pred, std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
        return waitUntil(
            [&] {
                step();
                return pred();
            },
            deadline, std::chrono::milliseconds(0));
    }

    uint32_t step() {
        uint32_t ulLen = 0;
        uint32_t ulResult = m_objSource.read(m_pcBuf.get(), m_ulCapacity, &ulLen);
        if (ulResult == ERR_OK) {
            ++m_ulPackets;
            if (m_fnPacket) m_fnPacket(Bytes(m_pcBuf.get(), m_pcBuf.get() + ulLen));
        } else if (ulResult != ERR_TIMEOUT && !(m_bAllowReadFail && ulResult == ERR_READ_FAIL)) {
            ADD_FAILURE() << "readDataPacket gave " << ulResult;
        }
        m_ulLast = ulResult;
        return ulResult;
    }
    uint32_t packets() const { return m_ulPackets; }
    uint32_t lastResult() const { return m_ulLast; }

private:
    Source& m_objSource;
    uint32_t m_ulCapacity;
    std::unique_ptr<uint8_t[]> m_pcBuf;
    std::function<void(const Bytes&)> m_fnPacket;
    bool m_bAllowReadFail = false;
    uint32_t m_ulPackets = 0;
    uint32_t m_ulLast = ERR_OK;
};

inline bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
           a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The descriptor of this process that is the other end of the connection of
// iPeerFd (the plug-in's data socket), or -1.
inline int otherEndOf(int iPeerFd) {
    sockaddr_in stMine, stTheirs;
    socklen_t len = sizeof stMine;
    if (::getsockname(iPeerFd, reinterpret_cast<sockaddr*>(&stMine), &len) != 0) return -1;
    len = sizeof stTheirs;
    if (::getpeername(iPeerFd, reinterpret_cast<sockaddr*>(&stTheirs), &len) != 0) return -1;
    int iFound = -1;
    DIR* pDir = ::opendir("/proc/self/fd");
    if (pDir == nullptr) return -1;
    while (dirent* pEntry = ::readdir(pDir)) {
        char* pEnd = nullptr;
        long lFd = std::strtol(pEntry->d_name, &pEnd, 10);
        if (pEnd == pEntry->d_name || *pEnd != '\0' || lFd == iPeerFd) continue;
        sockaddr_in stLocal, stRemote;
        len = sizeof stLocal;
        if (::getsockname((int)lFd, reinterpret_cast<sockaddr*>(&stLocal), &len) != 0) continue;
        len = sizeof stRemote;
        if (::getpeername((int)lFd, reinterpret_cast<sockaddr*>(&stRemote), &len) != 0) continue;
        if (sameEndpoint(stLocal, stTheirs) && sameEndpoint(stRemote, stMine)) {
            iFound = (int)lFd;
            break;
        }
    }
    ::closedir(pDir);
    return iFound;
}

// Bytes that arrived on the socket and are not read yet.
inline int unreadBytes(int iFd) {
    int iCount = -1;
    if (::ioctl(iFd, FIONREAD, &iCount) != 0) return -1;
    return iCount;
}

// Everything the peer sends until it closes (or the deadline passes).
inline Bytes readToEof(int iFd,
                       std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + scaled(deadline);
    uint8_t acBuf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{iFd, POLLIN, 0};
        if (::poll(&p, 1, (int)left.count()) <= 0) break;
        ssize_t k = ::recv(iFd, acBuf, sizeof acBuf, 0);
        if (k <= 0) break;
        out.insert(out.end(), acBuf, acBuf + k);
    }
    return out;
}

// A peer connection to an opened source, and the plug-in's end of it (found
// once the plug-in holds it: in the server role only after its accept).
struct Link {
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

// The far end of a source's connection in either role: a listener that the
// source connects to (client role), or the port the source listens on
// (server role).
class PeerSide {
public:
    explicit PeerSide(Role eRole) : m_eRole(eRole) {
        if (eRole == Role::Client) {
            m_pListener.reset(new Listener());
        } else {
            m_usPort = freePort();
        }
    }
    Role role() const { return m_eRole; }
    Listener& listener() { return *m_pListener; }
    SourceSetup setup() const {
        SourceSetup stSetup;
        stSetup.eRole = m_eRole;
        stSetup.usPort = m_eRole == Role::Client ? m_pListener->port() : m_usPort;
        return stSetup;
    }

    // Makes the next connection, driving the source with reads while it
    // connects or accepts. The connection then exists in the kernel; the
    // source counts as connected once a packet has been delivered on it.
    Link connect(Pump& objPump) {
        Link stLink;
        if (m_eRole == Role::Server) {
            stLink.objPeer = connectWithin(m_usPort);
        } else {
            objPump.until([&] {
                pollfd p{m_pListener->fd(), POLLIN, 0};
                if (::poll(&p, 1, 0) <= 0) return false;
                stLink.objPeer = m_pListener->accept();
                return true;
            });
        }
        return stLink;
    }

private:
    Role m_eRole;
    std::unique_ptr<Listener> m_pListener;
    uint16_t m_usPort = 0;
};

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

}  // namespace qwtest

#endif
