// The element's properties as the plug-in's settings: the role, the
// addresses (names resolved to IPv4 addresses), the NAT probe, and the
// receive-failure limit and attempt budget of the host policy.
#ifndef GST_QW_TCPSRC_SETTINGS_H
#define GST_QW_TCPSRC_SETTINGS_H

#include <glib.h>

#include <cstdint>
#include <string>

#include "gstqwtcpsrc.h"
#include "qw_tcp_source/plugin_host.h"

// The properties a source is opened with, copied under the object lock.
struct QwOpenSettings {
    GstQwTcpSrcMode eMode;
    std::string strHost;
    uint16_t usPort;
    uint16_t usLocalPort;
    std::string strPeer;
    guint ulReconnectAfter;
    guint ulConnectAttempts;
    guint ulNatMode;
    std::string strNatCode;
    uint32_t ulPortID;
    std::string strPluginPath;
};

// Which name has no IPv4 address, when one has none.
enum class QwSettingsFault {
    None,
    Host,         // client role: host
    PeerAddress,  // server role: peer-address
};

// The plug-in's settings for the properties. In the server role host is
// not used: the plug-in listens on every local address, and peer-address
// (resolved) is the one remote address accepted.
QwSettingsFault qwPluginSettings(const QwOpenSettings& st, qwhost::SourceSettings& stOut);

#endif
