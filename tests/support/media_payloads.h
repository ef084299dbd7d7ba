// Payload bytes as real media carries them, for the stream model and the
// fuzz oracles: H.264 NAL units behind start codes, MPEG program stream packs
// (pack header, system header, stream map, PES packets), MPEG-TS packets, and
// random bytes rich in the values a framing reads (00, 24, 80, start codes).
// Real payloads hold all of these; a stream built only from bytes that avoid
// them proves nothing about a scan that looks for them.
//
// MediaBytes is deterministic for its seed. Each kind fills exactly the
// bytes asked for, cutting its last unit where the length ends, as a
// packetiser does; the program stream of programStream() continues across
// calls, so that consecutive slices are one well-formed stream.
#ifndef QW_E2E_MEDIA_PAYLOADS_H
#define QW_E2E_MEDIA_PAYLOADS_H

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "frames.h"

namespace qwtest {

enum class PayloadKind {
    Random,   // uniform bytes
    Hostile,  // one byte in eight 00, 24 or 80; '$' 00 pairs, 00 00 01 BA and E0 inside
    H264,     // Annex B NAL units (SPS, PPS, IDR, slices, SEI), emulation-prevented bodies
    PsPack,   // a program stream pack from its header on, as the first RTP packet of a GB28181 frame
    Pes,      // the middle of a program stream: PES packets and their H.264 bytes
    Ts,       // 188-byte MPEG-TS packets (sync 47, PAT, PMT, PES with PCR and stuffing)
    Mixed,    // each payload one of the kinds above, drawn at random
};

constexpr PayloadKind kAllPayloadKinds[] = {PayloadKind::Random, PayloadKind::Hostile,
                                            PayloadKind::H264,   PayloadKind::PsPack,
                                            PayloadKind::Pes,    PayloadKind::Ts,
                                            PayloadKind::Mixed};

inline const char* payloadKindName(PayloadKind e) {
    switch (e) {
        case PayloadKind::Random: return "Random";
        case PayloadKind::Hostile: return "Hostile";
        case PayloadKind::H264: return "H264";
        case PayloadKind::PsPack: return "PsPack";
        case PayloadKind::Pes: return "Pes";
        case PayloadKind::Ts: return "Ts";
        case PayloadKind::Mixed: return "Mixed";
    }
    return "?";
}

class MediaBytes {
public:
    explicit MediaBytes(uint32_t ulSeed) : m_gen(ulSeed) {}

    std::mt19937& gen() { return m_gen; }

    // n bytes of the kind at p. Mixed draws one kind for the whole call.
    void fill(PayloadKind e, uint8_t* p, size_t n) {
        if (e == PayloadKind::Mixed) e = kAllPayloadKinds[m_gen() % 6];
        m_out.clear();
        switch (e) {
            case PayloadKind::Random: randomBytes(n); break;
            case PayloadKind::Hostile: hostile(n); break;
            case PayloadKind::H264:
                while (m_out.size() < n) nalUnit(n - m_out.size());
                break;
            case PayloadKind::PsPack:
                startPack();
                program(n);
                break;
            case PayloadKind::Pes: program(n); break;
            case PayloadKind::Ts:
                while (m_out.size() < n) tsPacket();
                break;
            case PayloadKind::Mixed: break;
        }
        std::copy(m_out.begin(), m_out.begin() + (long)n, p);
    }

    Bytes make(PayloadKind e, size_t n) {
        Bytes b(n);
        fill(e, b.data(), n);
        return b;
    }

    // The next n bytes of one program stream that continues across calls:
    // packs of a pack header (a system header and stream map every tenth),
    // then PES packets of H.264 video. The first call begins with a pack
    // header; startPack() makes the next bytes begin a new pack.
    void programStream(uint8_t* p, size_t n) {
        m_out.clear();
        program(n);
        std::copy(m_out.begin(), m_out.begin() + (long)n, p);
    }
    // The next n bytes of PES packets of that stream with no pack header
    // among them: the middle of a program stream whose packs lie farther
    // apart than n.
    void pesStream(uint8_t* p, size_t n) {
        m_bNoPacks = true;
        programStream(p, n);
        m_bNoPacks = false;
    }
    void startPack() {
        m_carry.clear();
        m_ulPesLeft = 0;
        m_bPackNext = true;
    }

private:
    void put(uint8_t c) { m_out.push_back(c); }
    void put(std::initializer_list<uint8_t> l) { m_out.insert(m_out.end(), l); }
    void put16(uint32_t v) { put({(uint8_t)(v >> 8), (uint8_t)v}); }

    void randomBytes(size_t n) {
        m_out.reserve(n);
        while (m_out.size() < n) {
            uint32_t v = m_gen();
            put({(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
        }
    }

    void hostile(size_t n) {
        static const uint8_t kNasty[] = {0x00, 0x24, 0x80};
        while (m_out.size() < n) {
            uint32_t v = m_gen();
            switch (v % 512) {
                case 0: put({0x00, 0x00, 0x01, 0xBA}); break;
                case 1: put({0x24, 0x00}); break;
                case 2: put({0x00, 0x00, 0x01, (uint8_t)(0xE0 + (v >> 9) % 2)}); break;
                case 3: put({(uint8_t)(v >> 9), (uint8_t)(v >> 17), 0x80}); break;
                default:
                    put((v >> 9) % 8 == 0 ? kNasty[(v >> 12) % 3] : (uint8_t)(v >> 16));
                    break;
            }
        }
    }

    // Entropy-coded bytes as an encoder writes them: near uniform, with the
    // emulation-prevention byte 03 wherever 00 00 would precede 00-03.
    void nalBody(size_t nLen) {
        m_out.reserve(m_out.size() + nLen + nLen / 64 + 2);
        size_t nZeros = 0;
        uint32_t v = 0;
        for (size_t i = 0; i < nLen; ++i) {
            if (i % 2 == 0) v = m_gen();
            uint32_t ulBits = i % 2 == 0 ? v & 0xFFFF : v >> 16;
            uint8_t c = (ulBits & 0xFF) < 23 ? 0x00 : (uint8_t)(ulBits >> 8);  // one in 11 zero
            if (nZeros >= 2 && c <= 3) {
                put(0x03);
                nZeros = 0;
            }
            put(c);
            nZeros = c == 0 ? nZeros + 1 : 0;
        }
        if (nZeros > 0) put(0x80);  // rbsp stop bit: a NAL unit never ends in 00
    }

    // One NAL unit of at most about nRoom bytes behind a start code.
    void nalUnit(size_t nRoom) {
        static const uint8_t kHeaders[] = {0x67, 0x68, 0x65, 0x41, 0x41, 0x41, 0x06, 0x09};
        uint8_t ucHead = kHeaders[m_gen() % 8];
        if (ucHead == 0x67 || ucHead == 0x09 || m_gen() % 3 == 0) put(0x00);
        put({0x00, 0x00, 0x01, ucHead});
        size_t nBody = ucHead == 0x09 ? 1 : ucHead == 0x68 ? 4 : ucHead == 0x67 ? 12 : 20 + m_gen() % 3000;
        nalBody(std::min(nBody, nRoom + 1));
    }

    void packHeader() {
        uint64_t scr = m_ullScr;
        m_ullScr += 3600;
        uint32_t ulStuff = m_gen() % 4;
        put({0x00, 0x00, 0x01, 0xBA});
        put((uint8_t)(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)));
        put((uint8_t)(scr >> 20));
        put((uint8_t)(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03)));
        put((uint8_t)(scr >> 5));
        put((uint8_t)(((scr << 3) & 0xF8) | 0x04));
        put(0x01);
        uint32_t ulMux = 0x6978;  // 50-byte units: about 1.3 MB/s
        put({(uint8_t)(ulMux >> 14), (uint8_t)(ulMux >> 6), (uint8_t)((ulMux << 2) | 0x03)});
        put((uint8_t)(0xF8 | ulStuff));
        for (uint32_t i = 0; i < ulStuff; ++i) put(0xFF);
        if (m_ulPacks++ % 10 == 0) {
            // System header: rate bound, one audio and one video bound, two streams.
            put({0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0x1E, 0xFF, 0xFE, 0xE1, 0x7F, 0xE0, 0xE0,
                 0xE8, 0xC0, 0xC0, 0x20});
            // Program stream map: H.264 video E0 and AAC audio C0, CRC.
            put({0x00, 0x00, 0x01, 0xBC, 0x00, 0x12, 0xE0, 0xFF, 0x00, 0x00, 0x00, 0x08, 0x1B, 0xE0,
                 0x00, 0x00, 0x0F, 0xC0, 0x00, 0x00});
            put({(uint8_t)m_gen(), (uint8_t)m_gen(), (uint8_t)m_gen(), (uint8_t)m_gen()});
        }
    }

    void pesHeader() {
        uint64_t pts = m_ullScr + 7200 + 3600 * (uint64_t)m_ulPes++;  // each PES its own time
        bool bAudio = m_gen() % 5 == 0;
        uint32_t ulPayload = bAudio ? 200 + m_gen() % 400 : 1000 + m_gen() % 8000;
        put({0x00, 0x00, 0x01, (uint8_t)(bAudio ? 0xC0 : 0xE0)});
        // PTS and DTS, which change from PES to PES. (With a PTS alone the
        // bytes behind every video PES header read alike: see
        // VotesInsidePacketsDoNotLockAnSsrc.)
        put16(ulPayload + 13);
        put({0x80, 0xC0, 0x0A});
        for (uint64_t t : {pts, pts - 3600}) {
            put((uint8_t)((t == pts ? 0x31 : 0x11) | ((t >> 29) & 0x0E)));
            put16((uint32_t)(((t >> 14) & 0xFFFE) | 1));
            put16((uint32_t)(((t << 1) & 0xFFFE) | 1));
        }
        m_ulPesLeft = ulPayload;
        m_bPesNal = !bAudio;
    }

    // The next n program stream bytes into m_out: first what the last call
    // made beyond its length, then new units.
    void program(size_t n) {
        size_t nTake = std::min(n, m_carry.size());
        m_out.insert(m_out.end(), m_carry.begin(), m_carry.begin() + (long)nTake);
        m_carry.erase(m_carry.begin(), m_carry.begin() + (long)nTake);
        while (m_out.size() < n) {
            if (m_ulPesLeft == 0) {
                if (!m_bNoPacks && (m_bPackNext || m_gen() % 3 == 0)) packHeader();
                m_bPackNext = false;
                pesHeader();
                continue;
            }
            size_t nBefore = m_out.size();
            if (m_bPesNal) {
                nalUnit(m_ulPesLeft);
            } else {
                for (uint32_t i = 0; i < m_ulPesLeft; ++i) put((uint8_t)m_gen());
            }
            // A PES payload holds exactly its length: the unit is cut there.
            size_t nPut = std::min(m_out.size() - nBefore, (size_t)m_ulPesLeft);
            m_out.resize(nBefore + nPut);
            m_ulPesLeft -= (uint32_t)nPut;
        }
        if (m_out.size() > n) {
            m_carry.insert(m_carry.begin(), m_out.begin() + (long)n, m_out.end());
            m_out.resize(n);
        }
    }

    void tsPacket() {
        uint32_t v = m_gen();
        uint32_t ulIndex = m_ulTsPackets++;
        uint16_t usPid = ulIndex % 40 == 0 ? 0x0000 : ulIndex % 40 == 1 ? 0x1000 : 0x0100;
        bool bStart = usPid != 0x0100 || v % 8 == 0;
        size_t nAt = m_out.size();
        put(0x47);
        put((uint8_t)((bStart ? 0x40 : 0x00) | (usPid >> 8)));
        put((uint8_t)usPid);
        uint8_t ucCc = (uint8_t)(m_aucCc[usPid == 0 ? 0 : usPid == 0x1000 ? 1 : 2]++ & 0x0F);
        if (usPid == 0x0000) {
            put({(uint8_t)(0x10 | ucCc), 0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00,
                 0x00, 0x01, 0xF0, 0x00});
        } else if (usPid == 0x1000) {
            put({(uint8_t)(0x10 | ucCc), 0x00, 0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00,
                 0xE1, 0x00, 0xF0, 0x00, 0x1B, 0xE1, 0x00, 0xF0, 0x00});
        } else if (bStart) {
            // Adaptation field with a PCR, then a PES header and the start of a NAL unit.
            put({(uint8_t)(0x30 | ucCc), 0x07, 0x50});
            for (int i = 0; i < 6; ++i) put((uint8_t)m_gen());
            // PTS and DTS, or a PTS alone (a stream without B-frames): then
            // the bytes behind a 0-length PES header read as an RTP header of
            // SSRC 00 00 00 01.
            uint32_t ulPts = 3600 * m_ulTsPackets;
            bool bDts = (v >> 4) % 2 == 0;
            put({0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, (uint8_t)(bDts ? 0xC0 : 0x80),
                 (uint8_t)(bDts ? 0x0A : 0x05)});
            for (uint32_t ulTime : {ulPts + 7200, ulPts}) {
                if (!bDts && ulTime != ulPts) continue;
                put({(uint8_t)((ulTime == ulPts ? (bDts ? 0x11 : 0x21) : 0x31) | ((ulTime >> 29) & 0x0E)),
                     (uint8_t)(ulTime >> 22), (uint8_t)((ulTime >> 14) | 1), (uint8_t)(ulTime >> 7),
                     (uint8_t)((ulTime << 1) | 1)});
            }
            put({0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x65});
        } else if (v % 16 == 1) {
            // The last packet of a PES: stuffing fills the adaptation field.
            uint8_t ucAf = (uint8_t)(20 + (v >> 8) % 120);
            put({(uint8_t)(0x30 | ucCc), ucAf, 0x00});
            for (int i = 1; i < ucAf; ++i) put(0xFF);
        } else {
            put((uint8_t)(0x10 | ucCc));
        }
        if (usPid != 0x0100) {
            while (m_out.size() < nAt + 188) put(0xFF);
        } else {
            size_t nBody = nAt + 188 - m_out.size();
            size_t nStart = m_out.size();
            nalBody(nBody);
            m_out.resize(nStart + nBody);
        }
    }

    std::mt19937 m_gen;
    Bytes m_out;
    Bytes m_carry;
    uint64_t m_ullScr = 90000;
    uint32_t m_ulPacks = 0;
    uint32_t m_ulPes = 0;
    uint32_t m_ulPesLeft = 0;
    bool m_bPesNal = true;
    bool m_bPackNext = true;
    bool m_bNoPacks = false;
    uint32_t m_ulTsPackets = 0;
    uint8_t m_aucCc[3] = {0, 0, 0};
};

}  // namespace qwtest

#endif
