/*
 * Passes packets on over UDP and, when asked, describes the stream in an SDP file written once,
 * before any packet has been seen. The payload type in that file is therefore a promise taken from
 * the options, and the first RTP packet is later compared with it. A successful open() has to come
 * before the other calls.
 */
#include "rtp_forward.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qwreceiver {

namespace {

// The static payload types of RFC 3551 (tables 4 and 5).
const char* staticEncoding(uint32_t ulType) {
    switch (ulType) {
        case 0: return "PCMU/8000";
        case 3: return "GSM/8000";
        case 4: return "G723/8000";
        case 5: return "DVI4/8000";
        case 6: return "DVI4/16000";
        case 7: return "LPC/8000";
        case 8: return "PCMA/8000";
        // The RTP clock of G722 is 8000 although the codec samples at 16 kHz, so this entry must
        // stay as it is.
        case 9: return "G722/8000";
        case 10: return "L16/44100/2";
        case 11: return "L16/44100";
        case 12: return "QCELP/8000";
        case 13: return "CN/8000";
        case 14: return "MPA/90000";
        case 15: return "G728/8000";
        case 16: return "DVI4/11025";
        case 17: return "DVI4/22050";
        case 18: return "G729/8000";
        case 25: return "CelB/90000";
        case 26: return "JPEG/90000";
        case 28: return "nv/90000";
        case 31: return "H261/90000";
        case 32: return "MPV/90000";
        case 33: return "MP2T/90000";
        case 34: return "H263/90000";
        default: return nullptr;
    }
}

}  // namespace

std::string sdpText(const std::string& strIp, uint16_t usPort, uint32_t ulPayloadType,
                    const std::string& strEncoding) {
    std::string strMap = strEncoding;
    // A given encoding wins over the static table. Type 96 with none given is not in the table and
    // becomes "H264/90000".
    if (strMap.empty()) {
        const char* pszStatic = staticEncoding(ulPayloadType);
        strMap = pszStatic != nullptr ? pszStatic : "H264/90000";
    }
    std::string::size_type posClock = strMap.find('/');
    // The npos test must come first, since compare() throws for a position past the end. For
    // "H264/90000" posClock is 4 and the clock matches, so it is video; MPA is audio that also
    // runs at 90 kHz and is excluded by name.
    bool bVideo = posClock != std::string::npos && strMap.compare(posClock, 6, "/90000") == 0 &&
                  strMap.compare(0, posClock, "MPA") != 0;
    std::string strType = std::to_string(ulPayloadType);
    return "v=0\r\n"
           "o=- 0 0 IN IP4 " + strIp + "\r\n"
           "s=qw-stream-receiver\r\n"
           "c=IN IP4 " + strIp + "\r\n"
           "t=0 0\r\n"
           "m=" + std::string(bVideo ? "video" : "audio") + " " + std::to_string(usPort) + " RTP/AVP " + strType +
           "\r\n"
           "a=rtpmap:" + strType + " " + strMap + "\r\n";
}

bool RtpForwarder::open(const ReceiverOptions& stOptions, std::string& strError) {
    if (!m_objSender.open(stOptions.stForward.strIp, stOptions.stForward.usPort, strError)) return false;
    // m_bSdp stays false here, which turns the payload type check off.
    if (stOptions.strSdp.empty()) return true;
    FILE* pFile = std::fopen(stOptions.strSdp.c_str(), "w");
    if (pFile == nullptr) {
        strError = "cannot create " + stOptions.strSdp + ": " + std::strerror(errno);
        return false;
    }
    std::string strText = sdpText(stOptions.stForward.strIp, stOptions.stForward.usPort,
                                  stOptions.ulSdpPayloadType, stOptions.strSdpEncoding);
    bool bOk = std::fwrite(strText.data(), 1, strText.size(), pFile) == strText.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts too, because buffered data may reach the disk only now.
    bOk = std::fclose(pFile) == 0 && bOk;
    if (!bOk) {
        strError = "cannot write " + stOptions.strSdp + ": " + std::strerror(errno);
        return false;
    }
    m_bSdp = true;
    m_ulSdpType = stOptions.ulSdpPayloadType;
    return true;
}

bool RtpForwarder::forward(const uint8_t* pcData, size_t ulLen) {
    return m_objSender.send(pcData, ulLen, m_strError);
}

bool RtpForwarder::payloadTypeMismatch(const uint8_t* pcData, size_t ulLen, uint32_t& ulSeen) {
    // Twelve bytes is the fixed RTP header, and the top two bits must hold version 2. The length
    // is tested before the data is read. A packet turned away here leaves ulSeen unset and does
    // not use up the single check.
    if (!m_bSdp || m_bTypeChecked || ulLen < 12 || (pcData[0] & 0xC0) != 0x80) return false;
    m_bTypeChecked = true;
    // The top bit is the marker, not part of the type: 0xE0 gives 96, the same as 0x60.
    ulSeen = pcData[1] & 0x7F;
    return ulSeen != m_ulSdpType;
}

}  // namespace qwreceiver
