#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/parser and
fuzz/corpus/source): the byte examples of the parser's and the
resynchronisation's edge cases, and a few whole streams, each in the input
layout its target reads (see the comment at the top of fuzz_parser.cpp and
fuzz_source.cpp). Run it again after changing a layout."""

import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def h(text):
    return bytes.fromhex(text)


# ---------------------------------------------------------------- parser


def parser_seed(stream, mode=2, stype=0, verbose=True, cadence=False, clamp=False,
                reopen=False, ssrc=0, reps=1, caps=(1500,), chunks=()):
    flags = ({1: 1, 2: 2, 3: 3}[mode]) | (stype << 2)
    flags |= (0x10 if verbose else 0) | (0x20 if cadence else 0)
    flags |= (0x40 if clamp else 0) | (0x80 if reopen else 0)
    out = bytes([flags]) + struct.pack(">I", ssrc) + bytes([(reps - 1) & 0x0F])
    out += bytes([(len(caps) - 1) & 3]) + b"".join(struct.pack(">H", c & 0xFFFF) for c in caps)
    out += bytes([len(chunks) & 0x0F]) + b"".join(struct.pack(">H", c & 0xFFFF) for c in chunks)
    return out + stream


def rtp(seq, ssrc, payload=b"", first=0x80):
    return bytes([first, 0x60]) + struct.pack(">HII", seq, 0x10, ssrc) + payload


def prefixed(pkt):
    return struct.pack(">H", len(pkt)) + pkt


def dollar(payload, channel=0):
    return bytes([0x24, channel]) + struct.pack(">H", len(payload)) + payload


# ---------------------------------------------------------------- oracle recipes


PAYLOADS = {"mixed": 0, "random": 1, "hostile": 2, "h264": 3, "ps_pack": 4, "pes": 5, "ts": 6}


def recipe(framing, items, seed=7, gaps=(), full_buffer=None, payload="mixed"):
    """An oracle recipe (fuzz_model.h): framing 0 '$', 1 RFC 4571, 2 program
    stream, beginning with a frame or (full_buffer=n) with 65528 + n bytes
    that fill the parse buffer, its frames carrying the given payload; items
    as (kind, length, cut) with kind 'frame', 'any', 'burst',
    'long_burst', 'rtcp' (the length: channel << 8 | packets - 1) or
    'fake_odd' and a cut that many bytes into the item (0: none, at most
    31)."""
    kinds = {"frame": 0, "any": 2, "burst": 3, "long_burst": 4, "rtcp": 5, "fake_odd": 6}
    head = framing + (3 if full_buffer is not None else 0) + 6 * PAYLOADS[payload]
    out = bytes([head]) + struct.pack(">H", seed)
    if full_buffer is not None:
        out += struct.pack(">H", full_buffer)
    out += bytes([len(gaps) & 7])
    out += b"".join(struct.pack(">H", g) for g in gaps)
    for kind, length, cut in items:
        out += bytes([kinds[kind] | (cut << 3)]) + struct.pack(">H", length)
    return out


def recipes():
    r = {}
    for framing, name in ((0, "dollar"), (1, "rfc4571"), (2, "ps")):
        base = [("burst", 40, 0)] + [("frame", 100 + 30 * i, 0) for i in range(4)]
        r["oracle_%s_burst_then_cut_frame" % name] = recipe(
            framing, base + [("burst", 20, 0), ("frame", 300, 12)] + [("frame", 200, 0)] * 3)
        # A frame cut inside its first 16 bytes right behind a burst, its
        # length one short of a low byte of 0x80 (which a stray byte in
        # front of it would turn into a frame start).
        r["oracle_%s_cut_near_0x80_length" % name] = recipe(
            framing, base + [("burst", 20, 0), ("frame", 0x17F, 12)] + [("frame", 200, 0)] * 3)
        r["oracle_%s_gaps" % name] = recipe(
            framing, base + [("burst", 9, 0), ("any", 9300, 1), ("burst", 30, 0), ("frame", 700, 0)],
            gaps=(7, 1320, 333))
        # Bytes no framing can place fill the parse buffer (in a program
        # stream before anything is recognised), then the stream goes on.
        r["oracle_%s_buffer_filled" % name] = recipe(
            framing, base + [("long_burst", 19999, 0)] * 5 + [("frame", 900, 0)] * 6,
            gaps=(1320,))
        r["oracle_%s_full_buffer_start" % name] = recipe(
            framing, [("frame", 300, 0), ("burst", 50, 0)] + [("frame", 700, 0)] * 8,
            full_buffer=1000, gaps=(1320,))
        for payload in ("hostile", "h264", "ps_pack", "ts"):
            r["oracle_%s_%s_burst_then_cut_frame" % (name, payload)] = recipe(
                framing, base + [("burst", 20, 0), ("frame", 300, 12)] + [("frame", 200, 0)] * 3,
                payload=payload)
    r["oracle_ps_buffer_filled_first"] = recipe(
        2, [("long_burst", 19999, 0)] * 5 + [("frame", 1400, 0)] * 8, gaps=(1320, 65528))
    # RTCP on odd channels between media frames, whole and cut in its header.
    r["oracle_dollar_rtcp"] = recipe(
        0, [("frame", 100, 0), ("rtcp", 0x0100, 0), ("frame", 1400, 0), ("rtcp", 0x0303, 5),
            ("frame", 60, 0), ("rtcp", 0xFF01, 2), ("rtcp", 0x0502, 0), ("frame", 300, 0)])
    # Bad bytes that begin like an odd-channel frame covering the frames
    # behind it, with a packet type no RTCP has (even seed) or an RTCP type
    # whose first packet is longer than the frame (odd seed).
    for seed in (8, 9):
        r["oracle_dollar_fake_odd_channel_%d" % seed] = recipe(
            0, [("frame", 100, 0), ("fake_odd", 2000, 0)] + [("frame", 200, 0)] * 12 +
            [("burst", 30, 0), ("frame", 500, 0), ("fake_odd", 700, 3)] + [("frame", 90, 0)] * 12,
            seed=seed)
    return r


def parser_seeds():
    s = {}
    # Part of the parser's edge cases.
    s["dollar_three_then_channel2"] = parser_seed(h("24000003414243" "24020001" "58"),
                                                  chunks=(11, 1))
    s["prefixed_two_frames"] = parser_seed(h("000C8060" "00010000" "00101234" "5678" "000C80"),
                                           chunks=(17,))
    ps = h("000001BA") + bytes(range(256)) * 5 + bytes(1320 - 4 - 1280)
    ps += h("1234") + bytes(698) + h("AABBCC")
    s["program_stream_passthrough"] = parser_seed(ps, chunks=(1320, 700, 3))
    s["program_stream_small_capacity"] = parser_seed(ps, caps=(188, 1000), chunks=(1320, 700, 3))
    odd = h("24010008" "81C90001" "00000007" "24000002" "4142")
    s["odd_channel_rtcp_mode1"] = parser_seed(odd, mode=1, stype=1)
    s["odd_channel_rtcp_fresh"] = parser_seed(odd)
    s["odd_channel_rtcp_prefixed_type"] = parser_seed(odd, mode=1, stype=2)
    s["dollar_test_first"] = parser_seed(h("24008060") + bytes(16))
    s["dollar_len0_then_byte"] = parser_seed(h("24000000" "24000001" "58"), chunks=(4, 1, 4))
    s["dollar_len_65523"] = parser_seed(h("2400FFF3") + bytes(4092), reps=16, caps=(65535,),
                                        chunks=(4096,))
    s["dollar_len_65524"] = parser_seed(h("2400FFF4") + bytes(8))
    s["prefixed_len_65525"] = parser_seed(h("FFF580") + bytes(4093), reps=16, caps=(65535,),
                                          chunks=(65535,))
    s["prefixed_len_65526"] = parser_seed(h("FFF680") + bytes(8))
    big = dollar(bytes(1400))
    s["capacity_equal"] = parser_seed(big, caps=(1400,))
    s["capacity_one_short"] = parser_seed(big, caps=(1399,))
    s["capacity_one_short_mode1"] = parser_seed(big + dollar(b"AB"), mode=1, caps=(1399,))
    s["read_len_grows"] = parser_seed(big + dollar(b"ABC"), caps=(1500,), clamp=True)
    s["type1_pack_start_code"] = parser_seed(h("000001BA") + bytes(16), stype=1)
    s["rtp_extension_bit"] = parser_seed(prefixed(rtp(1, 0x12345678, first=0x90)))
    # Part of the resynchronisation's edge cases.
    s["resync1_keep_from_dollar0"] = parser_seed(odd, mode=1, stype=2)
    s["resync1_pair_at_offset1"] = parser_seed(h("41240003414243"), mode=1)
    s["resync1_dollar_then_02"] = parser_seed(h("41412402000141414141"), mode=1)
    locked = h("FFFF" "000C8060" "00020000" "00201234" "5678")
    s["resync3_locked_match"] = parser_seed(locked, mode=3, ssrc=0x12345678)
    s["resync3_other_ssrc"] = parser_seed(locked, mode=3, ssrc=0x12345679)
    s["resync3_12_to_15_bytes"] = parser_seed(h("FFFF") + bytes(12), mode=3, ssrc=0x12345678)
    three = h("FFFF") + b"".join(prefixed(rtp(k, 0x12345678)) for k in (1, 2, 3))
    s["resync2_three_votes"] = parser_seed(three)
    s["resync2_three_votes_cadence"] = parser_seed(three, cadence=True)
    for n in (1, 2, 3, 7):
        s["resync2_three_votes_split%d" % n] = parser_seed(three, cadence=True, chunks=(n,))
        s["dollar_three_split%d" % n] = parser_seed(
            h("24000003414243" "24020001" "58"), chunks=(n,))
        s["odd_channel_split%d" % n] = parser_seed(odd + dollar(b"XYZ", 2), chunks=(n,))
    s["resync2_dollar_at_offset2"] = parser_seed(h("41412400") + bytes(12))
    s["resync2_dollar_at_offset1"] = parser_seed(h("41240000") + bytes(12))
    a, b = 0x0A0A0A0A, 0x0B0B0B0B
    s["resync2_votes_ABABA"] = parser_seed(
        h("FFFF") + b"".join(prefixed(rtp(i, x)) for i, x in enumerate((a, b, a, b, a))))
    s["resync3_dollar_carrying_locked_rtp"] = parser_seed(
        h("FFFF") + dollar(rtp(1, 0x12345678)), mode=3, ssrc=0x12345678)
    s["resync2_13_bytes"] = parser_seed(h("FFFF") + bytes(11))
    s["mode_kept_across_reopen"] = parser_seed(three + h("FFFF"), reopen=True, reps=3,
                                               cadence=True)
    # Whole streams: interleaved with RTCP and audio, length-prefixed with
    # garbage between, a program stream with RTP-looking bytes.
    inter = b""
    for i in range(6):
        inter += dollar(rtp(i, 0x11111111, bytes(40)), 0)
        inter += dollar(rtp(i, 0x22222222, bytes(20)), 2)
        if i % 2:
            inter += dollar(h("81C80006") + bytes(24), 1)
    s["interleaved_rtcp_audio"] = parser_seed(inter, chunks=(7, 100, 3), cadence=True)
    s["interleaved_rtcp_audio_small_cap"] = parser_seed(inter, caps=(30, 64), chunks=(50,))
    garb = b""
    for i in range(8):
        garb += prefixed(rtp(i, 0x33333333, bytes(30)))
        if i % 3 == 0:
            garb += h("DEADBEEF2401")
    s["prefixed_with_garbage"] = parser_seed(garb, chunks=(13,), cadence=True, clamp=True)
    s["prefixed_with_garbage_mode3"] = parser_seed(garb, mode=3, ssrc=0x33333333, chunks=(13,))
    s["garbage_fills_buffer"] = parser_seed(bytes(range(1, 256)) * 16, reps=16, chunks=(1320,),
                                            clamp=True)
    s["dollar_runs"] = parser_seed(b"$" * 300 + b"$\x00\x00\x02AB", chunks=(5,), mode=1)
    s["quiet_mixed"] = parser_seed(inter + garb, verbose=False, chunks=(64,))
    s.update(recipes())
    return s


# ---------------------------------------------------------------- source


FAULTS = {name: i for i, name in enumerate(
    "socket setsockopt getsockopt ioctl bind listen accept connect poll recv send malloc".split())}


def source_seed(ops, stream, server=False, nat=0, verbose=False, cap=1500, fail_limit=0,
                max_connect=0, remote=0, long_code=False, fault=None, count=1, error=0,
                send_limit=0):
    flags = (1 if server else 0) | ((nat & 3) << 1) | (0x08 if verbose else 0)
    flags |= (remote & 3) << 4 | (0x40 if long_code else 0)
    recon = (fail_limit & 3) | ((max_connect & 7) << 2)
    fault_byte = 0 if fault is None else 0x80 | ((count & 7) << 4) | FAULTS[fault]
    out = bytes([flags]) + struct.pack(">H", cap - 1) + bytes([recon, fault_byte])
    out += bytes([(error & 7) | ((send_limit & 0x1F) << 3), len(ops) & 0x3F])
    return out + bytes(ops) + stream


SEND = lambda n: n - 1 if n <= 128 else 0x7F + (n + 63) // 64  # noqa: E731
CLOSE, RESET, BITRATE, ARM = 0xC0, 0xD0, 0xF0, 0xF8
HOSTSEND = lambda k: 0xE0 | k  # noqa: E731


def source_seeds():
    s = {}
    inter = b"".join(dollar(rtp(i, 0x11111111, bytes(40)), 0) + dollar(h("81C80006") + bytes(24), 1)
                     for i in range(8))
    for server in (False, True):
        role = "server" if server else "client"
        s[role + "_interleaved"] = source_seed([SEND(len(inter))], inter, server=server)
        s[role + "_chunks"] = source_seed([SEND(7), SEND(100), SEND(3), SEND(128)], inter,
                                          server=server, nat=1, verbose=True)
        s[role + "_close_reconnect"] = source_seed(
            [SEND(60), CLOSE, SEND(60), RESET, SEND(60), SEND(128)], inter, server=server,
            fail_limit=1, nat=1)
        s[role + "_reset_no_limit"] = source_seed([SEND(30), RESET, SEND(30)], inter,
                                                  server=server)
        s[role + "_host_sends"] = source_seed(
            [SEND(44), HOSTSEND(1), HOSTSEND(5), BITRATE, SEND(44), HOSTSEND(7)], inter,
            server=server, nat=1)
        s[role + "_small_capacity"] = source_seed([SEND(50)] * 8, inter, server=server, cap=16)
        ps = h("000001BA") + bytes(range(200))
        s[role + "_program_stream"] = source_seed([SEND(64), SEND(64), SEND(76)], ps,
                                                  server=server, cap=100)
        three = h("FFFF") + b"".join(prefixed(rtp(k, 0x12345678)) for k in (1, 2, 3))
        s[role + "_resync_votes"] = source_seed([SEND(1)] * len(three), three, server=server,
                                                verbose=True)
        s[role + "_attempt_budget"] = source_seed([SEND(20), CLOSE, SEND(20)], inter,
                                                  server=server, fail_limit=2, max_connect=1)
        s[role + "_refused_remote"] = source_seed([SEND(64)], inter, server=server, remote=3)
        s[role + "_long_nat_code"] = source_seed([SEND(64), HOSTSEND(4)], inter, server=server,
                                                 nat=1, long_code=True)
        s[role + "_partial_sends"] = source_seed([SEND(64), HOSTSEND(9), HOSTSEND(7), SEND(64)],
                                                 inter, server=server, nat=1, send_limit=3)
        for fault in ("recv", "poll", "send", "accept" if server else "connect", "ioctl"):
            s[role + "_fault_" + fault] = source_seed(
                [SEND(64), HOSTSEND(5), SEND(64), CLOSE, SEND(64)], inter, server=server, nat=1,
                fail_limit=1, fault=fault, count=2, error=2)
        for fault in ("ioctl", "recv", "poll", "accept" if server else "connect", "malloc",
                      "send", "getsockopt", "socket"):
            s[role + "_fault_later_" + fault] = source_seed(
                [SEND(64), ARM, HOSTSEND(5), SEND(64), CLOSE, SEND(64), RESET, SEND(64)], inter,
                server=server, nat=1, fail_limit=1, fault=fault, count=2, error=1)
        # Long streams in large and odd pieces: receives that fill the read
        # size, frames across receives.
        longs = b"".join(dollar(rtp(i, 0x44444444, bytes(range(i % 200, i % 200 + 50)) * 4), 2 * (i % 2))
                         for i in range(18)) + bytes(range(256)) * 16
        longs = longs[:4096]
        s[role + "_long_stream_whole"] = source_seed([SEND(4096)], longs, server=server)
        s[role + "_long_stream_pieces"] = source_seed([SEND(1400), SEND(1), SEND(2000), SEND(695)],
                                                      longs, server=server, cap=300)
        s[role + "_long_stream_reconnect"] = source_seed(
            [SEND(1320), CLOSE, SEND(1321), RESET, SEND(1455)], longs, server=server, fail_limit=3,
            nat=1)
        s[role + "_fault_socket_at_open"] = source_seed([SEND(64)], inter, server=server,
                                                        fault="socket", count=1)
        s[role + "_fault_malloc_at_open"] = source_seed([SEND(64)], inter, server=server,
                                                        fault="malloc", count=1)
    for name, data in recipes().items():
        for server in (False, True):
            s[("server_" if server else "client_") + name] = bytes([0x80 | int(server)]) + data
    return s


def write(dirname, seeds):
    path = os.path.join(HERE, "corpus", dirname)
    os.makedirs(path, exist_ok=True)
    # The seeds go; the inputs the long runs added (named by their SHA-1) stay.
    for name in os.listdir(path):
        if not re.fullmatch("[0-9a-f]{40}", name):
            os.remove(os.path.join(path, name))
    for name, data in sorted(seeds.items()):
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)
    print("%s: %d seeds" % (path, len(seeds)))


if __name__ == "__main__":
    write("parser", parser_seeds())
    write("source", source_seeds())
    sys.exit(0)
