// The plug-in as a host sees it: the module loaded with dlopen, and one
// source object created, configured, opened, read, closed and deleted
// through the module's two exports and the filter interfaces.
#ifndef QW_RECEIVER_PLUGIN_SOURCE_H
#define QW_RECEIVER_PLUGIN_SOURCE_H

#include <cstdint>
#include <string>

#include "qw_tcp_source/filter_exports.h"
#include "receiver_options.h"

namespace qwreceiver {

// Name of a status code, for messages ("ERR_TIMEOUT"), or "unknown status".
const char* statusName(uint32_t ulStatus);

class PluginModule {
public:
    PluginModule() = default;
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    // Loads the plug-in at strPath or, when it is empty, the first that
    // exists of: the installed one beside this program
    // (../<libdir>/qw_tcp_source/qw_tcp_source.so), the one of the build
    // tree. False with strError set when none loads or it lacks its exports.
    bool load(const std::string& strPath, std::string& strError);
    const std::string& path() const { return m_strPath; }
    PFN_createSourceFilter create() const { return m_pfnCreate; }
    PFN_deleteSourceFilter destroy() const { return m_pfnDelete; }

private:
    void* m_pHandle = nullptr;
    std::string m_strPath;
    PFN_createSourceFilter m_pfnCreate = nullptr;
    PFN_deleteSourceFilter m_pfnDelete = nullptr;
};

class SourceSession {
public:
    explicit SourceSession(const PluginModule& objModule) : m_objModule(objModule) {}
    ~SourceSession() { close(); }
    SourceSession(const SourceSession&) = delete;
    SourceSession& operator=(const SourceSession&) = delete;

    // Creates the source for the options' port ID, configures it in the
    // calling order a host follows and opens it. False with strError set on
    // any failure (the source is then deleted again).
    bool open(const ReceiverOptions& stOptions, std::string& strError);
    // readDataPacket of the open source.
    uint32_t read(CMediaPacket& objPacket) { return m_pSource->readDataPacket(&objPacket); }
    // The receive bit rate from getBitRate, or 0 when it fails.
    uint32_t bitRate() const;
    // Closes and deletes the source; harmless when it is not there.
    void close();

private:
    const PluginModule& m_objModule;
    CISourceFilter* m_pSource = nullptr;
    uint32_t m_ulPortId = 0;
};

}  // namespace qwreceiver

#endif
