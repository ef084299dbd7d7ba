// What the receiver adds to the host wrapper (qw_tcp_source/plugin_host.h):
// where to find the plug-in when --plugin is not given, and the source set
// up from the command line in the calling order a host follows.
#ifndef QW_RECEIVER_RECEIVER_SOURCE_H
#define QW_RECEIVER_RECEIVER_SOURCE_H

#include <string>

#include "qw_tcp_source/plugin_host.h"
#include "receiver_options.h"

namespace qwreceiver {

// strGiven when it is not empty, else the first that exists of: the
// installed plug-in beside this program (../<libdir>/qw_tcp_source/
// qw_tcp_source.so), the one of the build tree. Empty with strError set
// when neither exists.
std::string choosePluginPath(const std::string& strGiven, std::string& strError);

// Creates the source for the options' port ID, configures and opens it. An
// empty Source with strError set on any failure (the source is then
// deleted again).
qwhost::Source openSource(const qwhost::PluginLibrary& objLibrary, const ReceiverOptions& stOptions,
                          std::string& strError);

// The receive bit rate from getBitRate, or 0 when it fails.
uint32_t bitRateOf(const qwhost::Source& objSource);

}  // namespace qwreceiver

#endif
