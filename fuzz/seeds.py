#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

Run from anywhere; it replaces the seeds it writes and leaves other files in
place. The seeds are whole, well-formed examples of what each target reads
(a call's events, a port's identification replies, request and reply frames),
plus a few of each kind of fault, for the fuzzer to mutate from.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

MGMT = 0x22000C
TRANSMIT = 0x220006
RECEIVE = 0x220009
MGMT_SIZE = 2066
RECORD_SIZE = 8209


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


# ---- rx_records: chunks of [port] + the record's first 34 bytes -------------

def record(status, body=b""):
    r = bytes([status]) + bytes(20) + body
    return (r + bytes(34))[:34]


def event(etype, value, channel=1, dport=0, dtype=1):
    return record(27, bytes([etype]) + bytes(7) + struct.pack("<H", channel) +
                  bytes([value, dport, dtype]))


def chunks(*items):
    return b"".join(bytes([port]) + rec for port, rec in items)


DTMF, HOOK, RING, RING_TRIP = 1, 3, 6, 7
voice = record(10)
write("rx_records", "internal_call", chunks(
    (0, event(HOOK, 1)), (0, event(DTMF, ord("3"))), (0, event(DTMF, ord("3"), dtype=2)),
    (1, event(RING_TRIP, 1)), (1, event(HOOK, 1)), (0, voice), (1, voice),
    (0, event(HOOK, 2)), (1, event(HOOK, 2))))
write("rx_records", "outgoing_call", chunks(
    (0, event(HOOK, 1)), (0, event(DTMF, ord("9"))), (0, voice), (2, voice),
    (0, event(HOOK, 2))))
write("rx_records", "incoming_call", chunks(
    (2, event(RING, 1)), (2, event(RING, 2)), (0, event(RING_TRIP, 1)), (0, event(HOOK, 1)),
    (2, voice), (0, voice), (0, event(HOOK, 2))))
write("rx_records", "statuses", chunks(
    (0, record(2)), (1, record(9)), (2, record(15)), (3, record(3)), (0, record(255)),
    (1, record(0)), (2, voice)))
write("rx_records", "odd_events", chunks(
    (0, event(2, 0)), (1, event(HOOK, 4)), (3, event(RING, 1)), (2, event(DTMF, ord("5"), 7, 3, 1)),
    (3, event(DTMF, ord("9"))), (0, event(RING_TRIP, 9)), (1, event(255, 255))))

# ---- port_init: replies [mode][u16 length][bytes] ---------------------------

def reply(body, mode=0):
    return bytes([mode]) + struct.pack("<H", len(body)) + bytes(body)


def mgmt_reply(data=b"", at=0, rc=0, size=MGMT_SIZE):
    r = bytearray(size)
    r[8] = 1
    r[20] = rc
    r[34 + at:34 + at + len(data)] = data
    return bytes(r[:size])


def if_config(mode, media_type, sub_type, channels=1, number=0):
    m = mode.encode()[:128]
    return (m + bytes(128 - len(m)) + struct.pack("<I", channels) + bytes([media_type]) +
            bytes(3) + struct.pack("<I", number) + struct.pack("<I", sub_type))


def identify(protocol, front_end, config, offset=0):
    return (reply(mgmt_reply(bytes([protocol]))) +
            reply(mgmt_reply(bytes([front_end]), offset)) +
            reply(mgmt_reply(config, offset)))


handles = reply(mgmt_reply(struct.pack("<I", 2)))
write("port_init", "fxs", identify(132, 8, if_config("Analog FXS", 8, 1)) + handles)
write("port_init", "fxo", identify(132, 8, if_config("Analog FXO", 8, 2, number=2)) + handles)
write("port_init", "t1_with_diagnostics",
      identify(104, 1, if_config("T1", 1, 0, channels=0xFFFFFF), offset=2) +
      reply(mgmt_reply(struct.pack("<I", 0x43B), 2)) +
      reply(mgmt_reply(bytes(range(60)), 2)) +
      reply(mgmt_reply(struct.pack("<IB", 1, 0x0F))) + handles)
write("port_init", "56k_with_diagnostics",
      identify(117, 3, if_config("56K", 3, 0)) +
      reply(mgmt_reply(struct.pack("<I", 0x8F00))) +
      reply(mgmt_reply(bytes(60))) + reply(mgmt_reply(bytes(8))) + handles)
write("port_init", "unknown_protocol", identify(200, 8, if_config("x", 8, 1)) + handles)
write("port_init", "front_end_refused", identify(132, 5, b"") + handles)
write("port_init", "mode_without_nul", identify(132, 8, if_config("M" * 128, 8, 3)) + handles)
write("port_init", "return_codes",
      reply(mgmt_reply(rc=5)) + reply(mgmt_reply(struct.pack("<i", -1), rc=7)))
write("port_init", "short_replies",
      reply(mgmt_reply(bytes([132]), size=35)) + reply(mgmt_reply(size=21)) +
      reply(b"") + reply(mgmt_reply(size=3000)))
write("port_init", "failed_and_closed",
      reply(mgmt_reply(bytes([132])), mode=2) + reply(b"", mode=3))

# ---- sim_frames: [port] + request frames ------------------------------------

def request(code, data=b"", out_len=None, in_len=None):
    data = bytes(data)
    return struct.pack("<III", code, len(data) if in_len is None else in_len,
                       len(data) if out_len is None else out_len) + data


def mgmt(command, data_len=0, data=b""):
    r = bytearray(MGMT_SIZE)
    r[8] = 1
    r[17] = command
    r[18:20] = struct.pack("<H", data_len)
    r[20] = 0xAA
    r[34:34 + len(data)] = data
    return request(MGMT, r)


def tdm(cmd):
    return mgmt(9, 144, struct.pack("<I", cmd))


def port_api(op, action, tone):
    return mgmt(10, 2044, bytes(10) + bytes([op, action, tone]))


write("sim_frames", "identify_fxs", bytes([0]) + mgmt(96) + mgmt(98) + mgmt(88, 144) + mgmt(11))
write("sim_frames", "fxs_events_and_tones", bytes([1]) + tdm(26) + tdm(24) + tdm(30) +
      port_api(4, 1, 1) + port_api(4, 2, 1) + port_api(3, 1, 0) + port_api(3, 2, 0) +
      tdm(27) + tdm(99))
write("sim_frames", "fxo_line", bytes([2]) + tdm(28) + tdm(34) + request(RECEIVE, out_len=RECORD_SIZE) +
      tdm(35) + tdm(29))
write("sim_frames", "diagnostics", bytes([3]) + mgmt(176) + mgmt(177, 2, b"\x01\x01") + mgmt(87) +
      mgmt(85) + mgmt(94, 8, struct.pack("<IB", 1, 5)) + mgmt(95, 8, struct.pack("<I", 1)) +
      mgmt(200))
write("sim_frames", "voice", bytes([0]) + request(RECEIVE, out_len=RECORD_SIZE) +
      request(TRANSMIT, bytes([10]) + bytes(RECORD_SIZE - 1)))
write("sim_frames", "wrong_sizes", bytes([1]) + request(MGMT, bytes(16)) +
      request(TRANSMIT, bytes(100)) + request(RECEIVE, out_len=100) + request(0x1234, b"abc") +
      request(MGMT, bytes(MGMT_SIZE), out_len=10))
write("sim_frames", "too_long", bytes([2]) + struct.pack("<III", MGMT, 0x10001, MGMT_SIZE))
write("sim_frames", "cut_short", bytes([3]) + mgmt(96)[:500])

# ---- client_frames: [shapes] + the reply stream -----------------------------
# Shapes, two bits per request: 0 management, 1 receive, 2 transmit,
# 3 management into a 16-byte buffer.

def answer(status, body=b"", out_len=None):
    body = bytes(body)
    return struct.pack("<II", status, len(body) if out_len is None else out_len) + body


write("client_frames", "program_shapes", bytes([0b10010000]) +
      answer(0, mgmt_reply(bytes([132]))) + answer(0, mgmt_reply()) +
      answer(0, bytes([10]) + bytes(RECORD_SIZE - 1)) + answer(0, bytes(RECORD_SIZE)))
write("client_frames", "failures", bytes([0b11100100]) + answer(1) + answer(5, bytes(10)) +
      answer(0, bytes(40)) + answer(0, bytes(16)) + answer(0, bytes(3)))
write("client_frames", "longer_than_asked", bytes([0b11111111]) + answer(0, bytes(100)) +
      answer(0, bytes(16)))
write("client_frames", "malformed", bytes([0]) + answer(0, out_len=0x10001))
write("client_frames", "cut_short", bytes([0x55]) + answer(0, bytes(RECORD_SIZE))[:4000])

# ---- scenario_parse: [1] + a whole script, or [0] + one line ----------------

ROOT = os.path.dirname(HERE)
for folder in ("examples", os.path.join("tests", "e2e")):
    for name in sorted(os.listdir(os.path.join(ROOT, folder))):
        if name.endswith(".dvs"):
            with open(os.path.join(ROOT, folder, name), "rb") as f:
                write("scenario_parse", "script_" + name[:-4], b"\x01" + f.read())
scenario_lines = [
    b'base CARD7', b'ports FXS FXO FXS FXO', b'protocol IF0 104', b'front-end IF1 1',
    b'config IF2 mode "Analog FXS" channels 0x3 media 8 number 2 subtype 1',
    b'ring-cadence 200ms 0.4s', b'dtmf-timing 40ms 40ms', b'voice-interval 20ms', b'law alaw',
    b'tone-plan europe-425', b'test-signal off', b'record out', b'plot call.svg',
    b'lift IF0', b'dial IF0 8*#ABCD', b'dial IF0 "#"   # a comment', b'far-dial IF2 "1#"',
    b'speak IF0 missing.wav', b'wait 1.5s', b'inject IF0 event dtmf \'5\' channel 2 dtmf-type 2',
    b'inject IF0 record 27 at 21 0300 at 31 01', b'flood IF0 50 event ring present',
    b'fault any command 10 op 4 action 1 rc 5 times 2', b'fault IF3 receive drop always',
    b'device IF1 refusing', b'drop-all gone', b'alarms IF1 0x900', b'say "hello # there"',
    b'expect events IF0 hook,dtmf,ring-trip within 20s', b'expect command IF0 tone start ringback',
    b'expect no command IF0 mgmt 9 for 1s', b'expect voice IF0 -> IF1 count 10 within 5s',
    b'expect hears IF1 silence for 2s within 4s', b'expect hears IF0 voice-from IF1',
    b'wait 1\x00zzzs', b'alarms IF0 5\x00junk',
]
write("scenario_parse", "lines", b"\x01" + b"\n".join(scenario_lines) + b"\n")
for i, line in enumerate(scenario_lines):
    write("scenario_parse", "line_%02d" % i, b"\x00" + line)

# ---- wav_reader: the bytes of a WAV file -------------------------------------

PCM, FLOAT = 1, 3
PCM_GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"


def wav(rate=8000, channels=1, bits=16, fmt=PCM, extensible=False, frames=160, extra=b""):
    block = channels * bits // 8
    if extensible:
        fmt_chunk = struct.pack("<HHIIHHHHI", 0xFFFE, channels, rate, rate * block, block, bits,
                                22, bits, 4 if channels == 1 else 3)
        fmt_chunk += struct.pack("<H", fmt) + PCM_GUID_TAIL
    else:
        fmt_chunk = struct.pack("<HHIIHH", fmt, channels, rate, rate * block, block, bits)
    data = bytes(i * 37 % 256 for i in range(frames * block))
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt_chunk)) + fmt_chunk + extra +
            b"data" + struct.pack("<I", len(data)) + data)
    return b"RIFF" + struct.pack("<I", len(body)) + body


write("wav_reader", "pcm16", wav())
write("wav_reader", "extensible_pcm16", wav(extensible=True))
write("wav_reader", "extensible_float", wav(bits=32, fmt=FLOAT, extensible=True))
write("wav_reader", "stereo", wav(channels=2))
write("wav_reader", "cd_rate", wav(rate=44100))
write("wav_reader", "list_chunk", wav(extra=b"LIST" + struct.pack("<I", 5) + b"INFOx\x00"))
write("wav_reader", "cut", wav()[:200])
# A LIST/INFO sub-chunk whose size (0xFFFFFFF8) runs past its LIST: libsndfile
# 1.2.0 walked back over it for ever. Refused before libsndfile reads it.
write("wav_reader", "list_sub_chunk_past_end",
      wav(extra=b"LIST" + struct.pack("<I", 74) + b"INFO" + b"zzzz" +
          struct.pack("<I", 0xFFFFFFF8) + bytes(i * 11 % 256 for i in range(62))))

# ---- tcp_hello: [reader's piece size] + a connection's stream ----------------

ASK_ONLY = 0x80000000


def hello(name, flags=0, length=None):
    n = name.encode("latin-1")
    return struct.pack("<I", (len(n) if length is None else length) | flags) + n


write("tcp_hello", "served_then_frames", bytes([0]) + hello("DRAVIX1_IF0") + mgmt(96) + mgmt(98))
write("tcp_hello", "asks_only", bytes([3]) + hello("DRAVIX1_IF3", ASK_ONLY))
write("tcp_hello", "not_served", bytes([1]) + hello("DRAVIX2_IF0") + hello("B" * 99 + "_IF1"))
write("tcp_hello", "longest_name", bytes([15]) + hello("B" * 99 + "_IF2"))
write("tcp_hello", "bad_lengths", bytes([7]) + hello("", length=0) + hello("A" * 104))
write("tcp_hello", "cut_short", bytes([2]) + hello("DRAVIX1_IF1")[:9])
write("tcp_hello", "unprintable_name", bytes([4]) + hello("X\nPASS: 9 expectation(s) held\r\x1b[2K"))


# ---- panel_input: [route] + an HTTP stream or a page's message ----------------
# In an HTTP stream "@T" stands for the panel's token and "@H" for its Host.

def http_stream(*requests):
    return bytes([0]) + b"".join(requests)


write("panel_input", "page_and_socket", http_stream(
    b"GET /@T/ HTTP/1.1\r\nHost: @H\r\n\r\n",
    b"HEAD /@T/main.js HTTP/1.1\r\nHost: @H\r\n\r\n",
    b"GET /@T/ws HTTP/1.1\r\nHost: @H\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    b"Origin: http://@H\r\n\r\n"))
write("panel_input", "refused", http_stream(
    b"GET / HTTP/1.1\r\nHost: @H\r\n\r\n",
    b"POST /@T/ HTTP/1.1\r\nHost: @H\r\nContent-Length: 2\r\n\r\nhi"))
write("panel_input", "odd_heads", http_stream(
    b"GET /@T/ HTTP/2.0\r\nHost: @H\r\nHost: @H\r\n\r\nGET /\r\n\r\n"))
write("panel_input", "run", b"\x01" + b'{"op":"run","text":"dial IF0 \\"12#\\"","id":7}')
write("panel_input", "listen_cancel", b"\x01" + b'{"op":"listen","port":null}')
write("panel_input", "nested", b"\x01" + b'{"op":{"a":[1,2]},"op":"cancel"}')
write("panel_input", "mic", b"\x02" + b"M\x01\x00\x00" + struct.pack("<4h", 0, 1000, -1000, 32767))
write("panel_input", "mic_odd", b"\x02" + b"M\x03\x00\x00\x01\x02\x03")
