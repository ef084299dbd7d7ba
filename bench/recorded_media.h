// Real encoder output for the measurements that need it: gst-launch-1.0 runs
// an x264 or x265 encoder into an RTP payloader (behind rtpstreampay) or into
// mpegpsmux and writes the bytes to a temporary file, which is read back
// whole. The picture is a moving zone plate at 1280x720, 25 frames/s and
// 6 Mbit/s, so that key frames run to hundreds of kilobytes as a camera's do.
// Without GStreamer (or one of its elements) a recording is empty.
#ifndef QW_BENCH_RECORDED_MEDIA_H
#define QW_BENCH_RECORDED_MEDIA_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qwbench {

using RecordedBytes = std::vector<uint8_t>;

// The SSRC the payloaders are given.
constexpr uint32_t kRecordedSsrc = 0x12345678;

// The bytes the gst-launch chain strChain (without its sink) writes.
inline RecordedBytes recordPipeline(const std::string& strChain) {
    char szPath[] = "/tmp/qw-bench-recording-XXXXXX";
    int fd = mkstemp(szPath);
    if (fd < 0) return {};
    ::close(fd);
    std::string strCommand =
        "gst-launch-1.0 -q " + strChain + " ! filesink location=" + szPath + " >/dev/null 2>&1";
    RecordedBytes vecBytes;
    if (std::system(strCommand.c_str()) == 0) {
        std::ifstream objIn(szPath, std::ios::binary);
        vecBytes.assign(std::istreambuf_iterator<char>(objIn), std::istreambuf_iterator<char>());
    }
    ::unlink(szPath);
    return vecBytes;
}

// iFrames pictures encoded by x264 (bH265 false) or x265, a key frame every
// second.
inline std::string cameraChain(bool bH265, int iFrames) {
    return "videotestsrc num-buffers=" + std::to_string(iFrames) +
           " pattern=zone-plate kt=2 kx=3 ky=3 ! video/x-raw,width=1280,height=720,framerate=25/1 ! " +
           (bH265 ? "x265enc key-int-max=25 bitrate=6000 speed-preset=ultrafast"
                  : "x264enc key-int-max=25 bframes=0 bitrate=6000 speed-preset=ultrafast threads=1");
}

// The RTP packets, one by one, of the payloader at ulMtu (parameter sets in
// front of every key frame).
inline std::vector<RecordedBytes> recordedRtpPackets(bool bH265, uint32_t ulMtu, int iFrames) {
    RecordedBytes vecAll = recordPipeline(cameraChain(bH265, iFrames) + (bH265 ? " ! rtph265pay" : " ! rtph264pay") +
                                       " config-interval=-1 mtu=" + std::to_string(ulMtu) +
                                       " ssrc=" + std::to_string(kRecordedSsrc) + " ! rtpstreampay");
    std::vector<RecordedBytes> vecPackets;
    for (size_t i = 0; i + 2 <= vecAll.size();) {
        size_t nLen = (size_t)vecAll[i] << 8 | vecAll[i + 1];
        if (i + 2 + nLen > vecAll.size()) break;
        vecPackets.emplace_back(vecAll.begin() + (long)i + 2, vecAll.begin() + (long)(i + 2 + nLen));
        i += 2 + nLen;
    }
    return vecPackets;
}

// H.264 in an MPEG program stream, as mpegpsmux writes it.
inline RecordedBytes recordedProgramStream(int iFrames) {
    return recordPipeline(cameraChain(false, iFrames) + " ! h264parse ! mpegpsmux");
}

}  // namespace qwbench

#endif
