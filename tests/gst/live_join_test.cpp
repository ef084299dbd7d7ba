// Clients that join a live camera of docs/gstreamer.md while it streams: the
// camera lines (H.264, H.264 with B-frames, H.265) and the watching and
// recording receivers as written there but for the port, the frame count and
// the video sink. Each receiver joins more than a second into the stream, so
// a sender that served it from the latest buffer would hand it frames that
// refer to a keyframe it never got.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "gst_probe_support.h"
#include "gst_test_support.h"

namespace {

using namespace qwgst;

const std::string kLiveCamera =
    "videotestsrc is-live=true num-buffers=150 pattern=ball ! video/x-raw,width=1280,height=720,framerate=30/1";

struct JoinCase {
    const char* pszName;
    std::string strCamera;  // the documented sender, "{PORT}" for its port
    std::string strWatch;   // the documented watching receiver
    std::string strRecord;  // the documented Matroska recording, "{FILE}" for its file
    bool bBFrames;          // the sender reorders frames
};

void PrintTo(const JoinCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class LiveJoinTest : public ::testing::TestWithParam<JoinCase> {};

// The first buffer's time at the element's output and at the decoder's
// input, and the number of buffers the decoder is given. A depayloader drops
// what comes before the first keyframe it can use, so the two first times
// differ by the frames that a client joining elsewhere than at a keyframe
// loses.
struct FirstFrames {
    std::atomic<uint64_t> ullDecoderBuffers{0};
    std::atomic<GstClockTime> ullSourceFirst{GST_CLOCK_TIME_NONE};
    std::atomic<GstClockTime> ullDecoderFirst{GST_CLOCK_TIME_NONE};

    static GstPadProbeReturn onSourceBuffer(GstPad*, GstPadProbeInfo* pInfo, gpointer pUser) {
        auto* self = static_cast<FirstFrames*>(pUser);
        GstClockTime ullNone = GST_CLOCK_TIME_NONE;
        self->ullSourceFirst.compare_exchange_strong(ullNone, GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(pInfo)));
        return GST_PAD_PROBE_OK;
    }
    static GstPadProbeReturn onDecoderBuffer(GstPad*, GstPadProbeInfo* pInfo, gpointer pUser) {
        auto* self = static_cast<FirstFrames*>(pUser);
        if (self->ullDecoderBuffers.fetch_add(1) == 0) {
            self->ullDecoderFirst = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(pInfo));
        }
        return GST_PAD_PROBE_OK;
    }
    static void probe(GstElement* pElement, const char* pszPad, GstPadProbeCallback fnProbe, FirstFrames* self) {
        GstPad* pPad = gst_element_get_static_pad(pElement, pszPad);
        gst_pad_add_probe(pPad, GST_PAD_PROBE_TYPE_BUFFER, fnProbe, self, nullptr);
        gst_object_unref(pPad);
    }
    // Probes the pipeline's qwtcpsrc and its first decoder; false when
    // either is missing.
    bool attach(GstElement* pPipeline) {
        GstIterator* pIter = gst_bin_iterate_recurse(GST_BIN(pPipeline));
        GValue stItem = G_VALUE_INIT;
        int lFound = 0;
        while (gst_iterator_next(pIter, &stItem) == GST_ITERATOR_OK) {
            GstElement* pElement = GST_ELEMENT(g_value_get_object(&stItem));
            GstElementFactory* pFactory = gst_element_get_factory(pElement);
            const char* pszFactory = pFactory != nullptr ? GST_OBJECT_NAME(pFactory) : "";
            if (std::strcmp(pszFactory, "qwtcpsrc") == 0) {
                probe(pElement, "src", &FirstFrames::onSourceBuffer, this);
                ++lFound;
            } else if (g_str_has_prefix(pszFactory, "avdec_")) {
                probe(pElement, "sink", &FirstFrames::onDecoderBuffer, this);
                ++lFound;
            }
            g_value_reset(&stItem);
        }
        g_value_unset(&stItem);
        gst_iterator_free(pIter);
        return lFound == 2;
    }
};

gint64 positionOf(GstElement* pPipeline) {
    gint64 llPosition = -1;
    if (!gst_element_query_position(pPipeline, GST_FORMAT_TIME, &llPosition)) return -1;
    return llPosition;
}

// What ffprobe reads of a recording's video stream.
struct Recording {
    double dStart = -1;
    long lPackets = -1;
    long lFrames = -1;  // packets that decode to a picture
    std::string strFirstFlags;
    long lBFrames = 0;
};

Recording probeRecording(const std::string& strFile) {
    Recording st;
    std::istringstream objCounts(runOutput(
        "ffprobe -v error -select_streams v -count_frames -count_packets "
        "-show_entries stream=nb_read_packets,nb_read_frames:format=start_time -of default=nw=1 " + strFile));
    for (std::string strLine; std::getline(objCounts, strLine);) {
        const size_t ulEq = strLine.find('=');
        if (ulEq == std::string::npos) continue;
        const std::string strKey = strLine.substr(0, ulEq), strValue = strLine.substr(ulEq + 1);
        if (strKey == "start_time") st.dStart = std::atof(strValue.c_str());
        if (strKey == "nb_read_packets") st.lPackets = std::atol(strValue.c_str());
        if (strKey == "nb_read_frames") st.lFrames = std::atol(strValue.c_str());
    }
    const std::string strFlags =
        runOutput("ffprobe -v error -select_streams v -read_intervals %+#1 -show_entries packet=flags -of csv=p=0 " +
                  strFile);
    st.strFirstFlags = strFlags.substr(0, strFlags.find('\n'));
    const std::string strTypes =
        runOutput("ffprobe -v error -select_streams v -show_entries frame=pict_type -of csv=p=0 " + strFile);
    st.lBFrames = (long)std::count(strTypes.begin(), strTypes.end(), 'B');
    return st;
}

// Both receivers join more than a second into the 5 s stream. The watching
// one decodes from its first packet on: the decoder's first frame is the one
// those packets carry, and every frame it is given comes out. The recording
// starts at 0 with a keyframe, and every packet in it decodes. (A receiver
// that joins late on a loaded machine still gets a whole second or more.)
TEST_P(LiveJoinTest, AJoiningClientStartsAtAKeyframe) {
    const JoinCase& c = GetParam();
    const uint16_t usPort = refusedPort();
    const std::string strFile = tempPath(std::string("join_") + c.pszName + ".mkv");
    CountingPipeline objCamera(withPort(c.strCamera, usPort));
    ASSERT_TRUE(objCamera.valid()) << objCamera.parseError();
    ASSERT_NE(objCamera.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(objCamera.waitFor([&] { return positionOf(objCamera.pipeline()) > 1200 * GST_MSECOND; }, 60))
        << "the camera did not stream";

    CountingPipeline objWatch(withPort(c.strWatch, usPort));
    ASSERT_TRUE(objWatch.valid()) << objWatch.parseError();
    FirstFrames objFirst;
    ASSERT_TRUE(objFirst.attach(objWatch.pipeline()));
    CountingPipeline objRecord(withPort(c.strRecord.substr(0, c.strRecord.find("{FILE}")) + strFile, usPort));
    ASSERT_TRUE(objRecord.valid()) << objRecord.parseError();
    ASSERT_NE(objWatch.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_NE(objRecord.play(), GST_STATE_CHANGE_FAILURE);

    ASSERT_TRUE(objCamera.waitForEnd());
    EXPECT_TRUE(objCamera.eos()) << objCamera.errorText();
    objCamera.stop();  // tcpserversink closes its clients: EOS at each receiver
    ASSERT_TRUE(objWatch.waitForEnd());
    EXPECT_TRUE(objWatch.eos()) << objWatch.errorText();
    ASSERT_TRUE(objRecord.waitForEnd());
    EXPECT_TRUE(objRecord.eos()) << objRecord.errorText();
    objWatch.stop();
    objRecord.stop();

    ASSERT_GE(objFirst.ullDecoderBuffers.load(), 20u);
    EXPECT_EQ(objWatch.frames(), objFirst.ullDecoderBuffers.load()) << "frames the decoder could not decode";
    // Within a frame (33 ms): the first packets the element delivered are
    // the keyframe's.
    EXPECT_LT(GST_CLOCK_DIFF(objFirst.ullSourceFirst.load(), objFirst.ullDecoderFirst.load()), 30 * GST_MSECOND)
        << "frames before the first keyframe were lost";

    const Recording st = probeRecording(strFile);
    std::remove(strFile.c_str());
    EXPECT_GE(st.lPackets, 20);
    EXPECT_EQ(st.lFrames, st.lPackets) << "packets in the recording that do not decode";
    EXPECT_NEAR(st.dStart, 0.0, 0.0005) << "the recording does not start at 0";
    EXPECT_EQ(st.strFirstFlags.substr(0, 1), "K") << "the recording's first frame is no keyframe";
    if (c.bBFrames) {
        EXPECT_GT(st.lBFrames, 0) << "the sender sent no B-frames";
    } else {
        EXPECT_EQ(st.lBFrames, 0);
    }
}

const char* const kServe = " ! rtpstreampay ! tcpserversink host=127.0.0.1 port={PORT} sync-method=next-keyframe";

INSTANTIATE_TEST_SUITE_P(
    Cameras, LiveJoinTest,
    ::testing::Values(
        JoinCase{"H264",
                 kLiveCamera + " ! x264enc tune=zerolatency key-int-max=30 ! rtph264pay config-interval=-1" + kServe,
                 "qwtcpsrc host=127.0.0.1 port={PORT} ! rtpjitterbuffer latency=200 "
                 "! rtph264depay ! avdec_h264 ! videoconvert ! fakesink name=sink",
                 "qwtcpsrc host=127.0.0.1 port={PORT} ! rtpjitterbuffer mode=none "
                 "! rtph264depay ! h264parse ! h264timestamper ! matroskamux ! filesink location={FILE}",
                 false},
        JoinCase{"H264WithBFrames",
                 kLiveCamera + " ! x264enc key-int-max=30 bframes=2 ! video/x-h264,profile=high "
                               "! rtph264pay config-interval=-1" + kServe,
                 "qwtcpsrc host=127.0.0.1 port={PORT} ! rtpjitterbuffer latency=200 "
                 "! rtph264depay ! avdec_h264 ! videoconvert ! fakesink name=sink",
                 "qwtcpsrc host=127.0.0.1 port={PORT} ! rtpjitterbuffer mode=none "
                 "! rtph264depay ! h264parse ! h264timestamper ! matroskamux ! filesink location={FILE}",
                 true},
        JoinCase{"H265",
                 kLiveCamera + " ! x265enc tune=zerolatency key-int-max=30 option-string=open-gop=0 "
                               "! rtph265pay config-interval=-1" + kServe,
                 "qwtcpsrc host=127.0.0.1 port={PORT} ! rtpjitterbuffer latency=200 "
                 "! rtph265depay ! avdec_h265 ! videoconvert ! fakesink name=sink",
                 "qwtcpsrc host=127.0.0.1 port={PORT} ! rtpjitterbuffer mode=none "
                 "! rtph265depay ! h265parse ! h265timestamper ! matroskamux ! filesink location={FILE}",
                 false}),
    [](const ::testing::TestParamInfo<JoinCase>& i) { return std::string(i.param.pszName); });

}  // namespace
