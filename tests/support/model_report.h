// How many packets and frames a property's checks excused (stream_model.h
// says what may be excused), reported as test properties and one printed
// line, so that a run shows how often garbage formed frames.
#ifndef QW_E2E_MODEL_REPORT_H
#define QW_E2E_MODEL_REPORT_H

#include <gtest/gtest.h>

#include <cstdio>

#include "stream_model.h"

namespace qwtest {

inline void reportExcused(const ModelExcused& st, size_t nStreams) {
    ::testing::Test::RecordProperty("streams", (int)nStreams);
    ::testing::Test::RecordProperty("excused_packets", (int)st.nPackets);
    ::testing::Test::RecordProperty("excused_lost", (int)st.nLost);
    const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
    std::printf("[ excused  ] %s.%s: %zu streams, %zu made-up packets and %zu lost frames excused\n",
                pInfo != nullptr ? pInfo->test_suite_name() : "?",
                pInfo != nullptr ? pInfo->name() : "?", nStreams, st.nPackets, st.nLost);
}

}  // namespace qwtest

#endif
