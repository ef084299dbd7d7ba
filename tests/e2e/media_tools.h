// GStreamer and FFmpeg as tools of the real-peer suites: whether elements
// are installed, running a pipeline to its end, counting the frames a
// decoder makes of a file, and finding program stream packs.
#ifndef QW_E2E_MEDIA_TOOLS_H
#define QW_E2E_MEDIA_TOOLS_H

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>

#include "child_process.h"
#include "frames.h"

namespace qwtest {

// True when gst-launch-1.0 and every element are installed; else *pstrWhy.
inline bool elementsInstalled(std::initializer_list<const char*> lstElements, std::string* pstrWhy) {
    std::string strInspect = findProgram("gst-inspect-1.0");
    if (findProgram("gst-launch-1.0").empty() || strInspect.empty()) {
        *pstrWhy = "gst-launch-1.0 or gst-inspect-1.0 not installed";
        return false;
    }
    for (const char* pszElement : lstElements) {
        std::string strCommand = strInspect + " --exists " + pszElement;
        if (std::system(strCommand.c_str()) != 0) {
            *pstrWhy = std::string("GStreamer element ") + pszElement + " not installed";
            return false;
        }
    }
    return true;
}

// Runs gst-launch-1.0 with the pipeline ("@OUT@" standing for strOut) to
// its end; "" when it succeeded, else its output.
inline std::string runPipeline(const std::string& strPipeline, const std::string& strOut,
                               TempDir& objDir) {
    std::vector<std::string> vecArgs = words("gst-launch-1.0 -q " + strPipeline, strOut);
    vecArgs[0] = findProgram(vecArgs[0]);
    ChildProcess objGst(vecArgs, objDir.file("pipeline.log"));
    if (!objGst.started()) return "gst-launch-1.0 did not start";
    if (!objGst.waitExit(std::chrono::milliseconds(120000))) return "gst-launch-1.0 did not end";
    return objGst.succeeded() ? "" : "gst-launch-1.0 failed: " + objGst.output();
}

inline void writeFile(const std::string& strPath, const Bytes& vecBytes) {
    std::ofstream objOut(strPath, std::ios::binary);
    objOut.write(reinterpret_cast<const char*>(vecBytes.data()), (long)vecBytes.size());
}

inline Bytes readBytes(const std::string& strPath) {
    std::string str = readFile(strPath);
    return Bytes(str.begin(), str.end());
}

// The frames FFmpeg's H.264 decoder makes of a program stream of video of
// the size given, or -1 when FFmpeg fails. (mpegpsdemux cannot type a
// stream joined after its stream map; FFmpeg probes the elementary stream.)
inline long decodedProgramStreamFrames(const Bytes& vecStream, int iWidth, int iHeight,
                                       TempDir& objDir) {
    const std::string strIn = objDir.file("decode_in.mpg");
    const std::string strFrames = objDir.file("decoded.yuv");
    writeFile(strIn, vecStream);
    std::vector<std::string> vecArgs =
        words("ffmpeg -nostdin -v error -y -f mpeg -i " + strIn +
                  " -map 0:v:0 -s " + std::to_string(iWidth) + "x" + std::to_string(iHeight) +
                  " -pix_fmt yuv420p -f rawvideo @OUT@",
              strFrames);
    vecArgs[0] = findProgram("ffmpeg");
    ChildProcess objFfmpeg(vecArgs, objDir.file("decode.log"));
    if (!objFfmpeg.started() || !objFfmpeg.waitExit(std::chrono::milliseconds(120000)) ||
        !objFfmpeg.succeeded()) {
        ADD_FAILURE() << "ffmpeg failed: " << objFfmpeg.output();
        return -1;
    }
    return (long)(readFile(strFrames).size() / ((size_t)iWidth * iHeight * 3 / 2));
}

// The offset of the first pack start code at or after nFrom (size when none).
inline size_t findPack(const Bytes& b, size_t nFrom = 0) {
    static const uint8_t kPack[4] = {0x00, 0x00, 0x01, 0xBA};
    if (nFrom >= b.size()) return b.size();
    auto it = std::search(b.begin() + (long)nFrom, b.end(), kPack, kPack + 4);
    return (size_t)(it - b.begin());
}

}  // namespace qwtest

#endif
