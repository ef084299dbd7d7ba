// The plug-in module the qwtcpsrc elements of a process share.
#ifndef GST_QW_PLUGIN_MODULE_H
#define GST_QW_PLUGIN_MODULE_H

#include <string>

#include "qw_tcp_source/plugin_host.h"

// Where the plug-in is looked for when no path is given: where it is
// installed relative to this library's own installed file (found with
// dladdr), else in the build tree it was built in.
std::string qwDefaultPluginPath();

// The plug-in at strPath (the default path when empty), loaded on first use
// and kept loaded for the life of the process: sources of other elements may
// still be alive in it. Null on failure, with the reason in strError.
const qwhost::PluginLibrary* qwSharedPlugin(const std::string& strPath, std::string* strError);

#endif
