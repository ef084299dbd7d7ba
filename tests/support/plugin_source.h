// A source object of the loaded plug-in, configured and opened as a host
// does it, and deleted through deleteSourceFilter.
#ifndef QW_TEST_PLUGIN_SOURCE_H
#define QW_TEST_PLUGIN_SOURCE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "plugin_loader.h"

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

class PluginSource {
public:
    PluginSource(uint32_t ulPortID, const std::string& strName) : m_ulPortID(ulPortID) {
        m_pSource = PluginLoader::shared().create(m_ulPortID, strName);
        if (m_pSource == nullptr) throw std::runtime_error("createSourceFilter gave null");
    }
    ~PluginSource() { PluginLoader::shared().destroy(m_ulPortID); }
    PluginSource(const PluginSource&) = delete;
    PluginSource& operator=(const PluginSource&) = delete;

    CISourceFilter* operator->() const { return m_pSource; }
    CISourceFilter* get() const { return m_pSource; }
    uint32_t portId() const { return m_ulPortID; }
    // The port prefix of the source's log records.
    std::string prefix() const { return "[PortID: " + std::to_string(m_ulPortID) + "]"; }

    // Configures and opens on 127.0.0.1; returns the result of openDestSource.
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

}  // namespace qwtest

#endif
