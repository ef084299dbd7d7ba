// Caps from the first packet of a stream.
#include "qwtcpsrc_caps.h"

#include <cstdint>

namespace {

// The static payload types of the RTP audio/video profile (RFC 3551, tables
// 4 and 5), with the names GStreamer's depayloaders use.
struct StaticPayloadType {
    uint8_t ucType;
    const char* pszMedia;
    const char* pszEncoding;
    gint lClockRate;
    const char* pszChannels;  // encoding-params, where the type fixes more than one
};

const StaticPayloadType kStaticTypes[] = {
    {0, "audio", "PCMU", 8000, nullptr},   {3, "audio", "GSM", 8000, nullptr},
    {4, "audio", "G723", 8000, nullptr},   {5, "audio", "DVI4", 8000, nullptr},
    {6, "audio", "DVI4", 16000, nullptr},  {7, "audio", "LPC", 8000, nullptr},
    {8, "audio", "PCMA", 8000, nullptr},   {9, "audio", "G722", 8000, nullptr},
    {10, "audio", "L16", 44100, "2"},      {11, "audio", "L16", 44100, nullptr},
    {12, "audio", "QCELP", 8000, nullptr}, {13, "audio", "CN", 8000, nullptr},
    {14, "audio", "MPA", 90000, nullptr},  {15, "audio", "G728", 8000, nullptr},
    {16, "audio", "DVI4", 11025, nullptr}, {17, "audio", "DVI4", 22050, nullptr},
    {18, "audio", "G729", 8000, nullptr},  {25, "video", "CELB", 90000, nullptr},
    {26, "video", "JPEG", 90000, nullptr}, {28, "video", "NV", 90000, nullptr},
    {31, "video", "H261", 90000, nullptr}, {32, "video", "MPV", 90000, nullptr},
    {33, "video", "MP2T", 90000, nullptr}, {34, "video", "H263", 90000, nullptr},
};

// The video clock rate (RFC 3551), and that of MPEG transport streams in RTP
// (RFC 2250) whatever the payload type.
constexpr gint kVideoClockRate = 90000;

bool isProgramStreamStart(const guint8* pcData, gsize ulLen) {
    // A pack header, or the system header or stream map a muxer writes
    // before its first pack.
    return ulLen >= 4 && pcData[0] == 0x00 && pcData[1] == 0x00 && pcData[2] == 0x01 &&
           (pcData[3] == 0xBA || pcData[3] == 0xBB || pcData[3] == 0xBC);
}

GstCaps* rtpCaps(guint8 ucPayloadType) {
    GstCaps* pCaps = gst_caps_new_simple("application/x-rtp", "payload", G_TYPE_INT, (gint)ucPayloadType,
                                         nullptr);
    for (const StaticPayloadType& st : kStaticTypes) {
        if (st.ucType != ucPayloadType) continue;
        gst_caps_set_simple(pCaps, "media", G_TYPE_STRING, st.pszMedia, "encoding-name", G_TYPE_STRING,
                            st.pszEncoding, "clock-rate", G_TYPE_INT, st.lClockRate, nullptr);
        if (st.pszChannels != nullptr) {
            gst_caps_set_simple(pCaps, "encoding-params", G_TYPE_STRING, st.pszChannels, nullptr);
        }
        break;
    }
    return pCaps;
}

// A clock rate left open by downstream (a depayloader's range) is the video
// clock rate for video and MPEG transport streams, never the range's lowest
// value, which fixation would choose.
void fixateClockRate(GstCaps* pCaps) {
    for (guint i = 0; i < gst_caps_get_size(pCaps); ++i) {
        GstStructure* pst = gst_caps_get_structure(pCaps, i);
        if (!gst_structure_has_field(pst, "clock-rate") ||
            gst_structure_has_field_typed(pst, "clock-rate", G_TYPE_INT)) {
            continue;
        }
        const gchar* pszMedia = gst_structure_get_string(pst, "media");
        const gchar* pszEncoding = gst_structure_get_string(pst, "encoding-name");
        const bool bVideo = pszMedia != nullptr && g_str_equal(pszMedia, "video");
        const bool bTransport = pszEncoding != nullptr && g_str_has_prefix(pszEncoding, "MP2T");
        if (bVideo || bTransport) {
            gst_structure_fixate_field_nearest_int(pst, "clock-rate", kVideoClockRate);
        }
    }
}

// What downstream accepts of pWanted, fixated; null when it accepts nothing
// of it, or anything at all (pWanted is then taken as it is).
GstCaps* acceptedOf(GstPad* pSrcPad, GstCaps* pWanted) {
    GstCaps* pPeer = gst_pad_peer_query_caps(pSrcPad, pWanted);
    if (pPeer == nullptr || gst_caps_is_empty(pPeer) || gst_caps_is_any(pPeer)) {
        if (pPeer != nullptr) gst_caps_unref(pPeer);
        return nullptr;
    }
    pPeer = gst_caps_truncate(pPeer);
    pPeer = gst_caps_make_writable(pPeer);
    fixateClockRate(pPeer);
    return gst_caps_fixate(pPeer);
}

}  // namespace

GstCaps* qwCapsForFirstPacket(GstPad* pSrcPad, const guint8* pcData, gsize ulLen) {
    if (isProgramStreamStart(pcData, ulLen)) {
        GstCaps* pDetected =
            gst_caps_from_string("video/mpeg, mpegversion=(int)2, systemstream=(boolean)true");
        GstCaps* pAccepted = acceptedOf(pSrcPad, pDetected);
        if (pAccepted == nullptr) return pDetected;
        gst_caps_unref(pDetected);
        return pAccepted;
    }
    if (ulLen < 12 || (pcData[0] & 0xC0) != 0x80) {
        return gst_caps_new_empty_simple("application/octet-stream");
    }
    // From the most to the least the packet says: its payload type with
    // what the profile gives a static one, then the payload type alone, then
    // RTP alone. A sender may use a static type for something else (a
    // program stream labelled 33, MP2T), and downstream then decides.
    const guint8 ucPayloadType = pcData[1] & 0x7F;
    GstCaps* pDetected = rtpCaps(ucPayloadType);
    GstCaps* apTried[] = {
        pDetected,
        gst_caps_new_simple("application/x-rtp", "payload", G_TYPE_INT, (gint)ucPayloadType, nullptr),
        gst_caps_new_empty_simple("application/x-rtp"),
    };
    GstCaps* pResult = nullptr;
    for (GstCaps* pTried : apTried) {
        if (pResult == nullptr) pResult = acceptedOf(pSrcPad, pTried);
    }
    for (GstCaps* pTried : apTried) {
        if (pTried != pDetected) gst_caps_unref(pTried);
    }
    if (pResult == nullptr) return pDetected;
    gst_caps_unref(pDetected);
    return pResult;
}
