// A module that exports createSourceFilter only: what a host's loader must
// refuse.
#include "qw_tcp_source/filter_exports.h"

extern "C" CISourceFilter* createSourceFilter(uint32_t, const std::string&) { return nullptr; }
