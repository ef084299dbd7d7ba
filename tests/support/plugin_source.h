// The built plug-in as the tests' host sees it, through the host wrapper
// (qw_tcp_source/plugin_host.h): loaded once per test process and kept, and
// a source object of it configured and opened on 127.0.0.1 as a host does.
#ifndef QW_TEST_PLUGIN_SOURCE_H
#define QW_TEST_PLUGIN_SOURCE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "qw_tcp_source/plugin_host.h"

namespace qwtest {

// The plug-in of the build tree, loaded on first use and kept loaded until
// the process ends, so that nothing of a test outlives the plug-in's code.
inline const qwhost::PluginLibrary& sharedPlugin() {
    static const qwhost::PluginLibrary s_objLib = [] {
        qwhost::PluginLibrary objLib(QW_PLUGIN_PATH);
        if (!objLib.loaded()) throw std::runtime_error(objLib.error());
        objLib.keepLoaded();
        return objLib;
    }();
    return s_objLib;
}

// The two exports as they stand, for the tests of the registry itself.
inline CISourceFilter* createRaw(uint32_t ulPortID, const std::string& strName = "test") {
    return sharedPlugin().createFunction()(ulPortID, strName);
}
inline uint32_t deleteRaw(uint32_t ulPortID) { return sharedPlugin().deleteFunction()(ulPortID); }

inline CIGetSourceInfo* asInfo(CISourceFilter* p) { return dynamic_cast<CIGetSourceInfo*>(p); }
inline CISourceNat* asNat(CISourceFilter* p) { return dynamic_cast<CISourceNat*>(p); }

using Role = qwhost::Role;

inline const char* roleName(Role eRole) { return eRole == Role::Client ? "Client" : "Server"; }
// The name of a test case whose parameter is the role.
inline std::string roleParamName(const ::testing::TestParamInfo<Role>& info) { return roleName(info.param); }

// The wrapper's settings for a source on 127.0.0.1: the client role
// connects to the port, the server role listens on it and accepts any peer.
// A test sets the NAT and reconnect fields on the result as it needs them.
inline qwhost::SourceSettings loopbackSettings(Role eRole, uint16_t usPort) {
    qwhost::SourceSettings stSettings;
    stSettings.eRole = eRole;
    if (eRole == Role::Client) {
        stSettings.strRemoteIp = "127.0.0.1";
        stSettings.usRemotePort = usPort;
    } else {
        stSettings.usLocalPort = usPort;
    }
    return stSettings;
}

// The settings with the NAT probe on: setNatInfo with mode 1 and the code.
inline qwhost::SourceSettings withNatProbe(qwhost::SourceSettings stSettings, const std::string& strCode) {
    stSettings.bNat = true;
    stSettings.ulNatMode = 1;
    stSettings.strNatCode = strCode;
    return stSettings;
}

// The settings with setReconnectParam called with the receive-failure limit
// (0 leaves it as it is) and the attempt budget (0: none).
inline qwhost::SourceSettings withReconnect(qwhost::SourceSettings stSettings, uint32_t ulMaxRecvFailTimes,
                                            uint32_t ulMaxConnectTimes) {
    stSettings.bReconnect = true;
    stSettings.ulMaxRecvFailTimes = ulMaxRecvFailTimes;
    stSettings.ulMaxConnectTimes = ulMaxConnectTimes;
    return stSettings;
}

// The port of loopbackSettings: the one the source connects to or listens on.
inline uint16_t loopbackPort(const qwhost::SourceSettings& stSettings) {
    return stSettings.eRole == Role::Client ? stSettings.usRemotePort : stSettings.usLocalPort;
}

// One source of the shared plug-in, deleted through deleteSourceFilter at
// the end. Results are the raw codes the tests compare with status_codes.h.
class PluginSource {
public:
    PluginSource(uint32_t ulPortID, const std::string& strName)
        : m_objSource(sharedPlugin().createSource(ulPortID, strName)) {
        if (!m_objSource.valid()) throw std::runtime_error("createSourceFilter gave null");
    }

    CISourceFilter* operator->() const { return m_objSource.filter(); }
    CISourceFilter* get() const { return m_objSource.filter(); }
    CIGetSourceInfo* info() const { return m_objSource.info(); }
    qwhost::Source& source() { return m_objSource; }
    uint32_t portId() const { return m_objSource.portId(); }
    // The port prefix of the source's log records.
    std::string prefix() const { return "[PortID: " + std::to_string(portId()) + "]"; }

    // Configures and opens; the first failing result, else the result of
    // openDestSource.
    uint32_t open(const qwhost::SourceSettings& stSettings) {
        qwhost::Status eResult = m_objSource.configure(stSettings);
        if (eResult == qwhost::Status::Ok) eResult = m_objSource.open();
        return qwhost::code(eResult);
    }

    // One readDataPacket into a buffer of the given capacity; the packet's
    // length after ERR_OK, else 0. The host must never see
    // ERR_TCP_CONNECTED, whatever the call.
    uint32_t read(uint8_t* pcBuf, uint32_t ulCapacity, uint32_t* pulLen = nullptr) {
        uint32_t ulLen = 0;
        qwhost::Status eResult = m_objSource.read(pcBuf, ulCapacity, ulLen);
        EXPECT_NE(eResult, qwhost::Status::TcpConnected) << "the host saw ERR_TCP_CONNECTED";
        if (pulLen != nullptr) *pulLen = ulLen;
        return qwhost::code(eResult);
    }

private:
    qwhost::Source m_objSource;
};

}  // namespace qwtest

#endif
