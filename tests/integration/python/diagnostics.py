"""Field diagnostics of the real program: a packet capture of an Ethernet
line and a serial line, each with a k2sim device trading data, decoded by
tshark with the project's dissector; the capture's start and stop by
SIGUSR2; the metrics file checked by promtool and read back; and the
dissector on truncated and corrupted records.

Usage: diagnostics.py PID EVENT_LOG CAPTURE METRICS_DIR LUA COM_DIR"""

import os
import signal
import stat
import struct
import subprocess
import sys
import tempfile

import k2it

ETH_DEVICE = "0000000000B7"
SER_DEVICE = "0000000000C1"
COM = 3
DEFAULT_KEY = "4B322D44454641554C542D4B45592D31"
pid, event_log, capture, metrics_dir, lua, com_dir = sys.argv[1:7]
pid = int(pid)


def log_text():
    with open(event_log, "rb") as f:
        return f.read().decode("cp1251", "replace")


def tshark_fields(path, fields, display_filter=None):
    """One row per frame: the fields' values (several occurrences joined
    with ',')."""
    args = ["tshark", "-n", "-X", "lua_script:" + lua, "-r", path, "-T", "fields", "-E", "separator=\t",
            "-E", "occurrence=a", "-E", "aggregator=,"]
    if display_filter:
        args += ["-Y", display_filter]
    for f in fields:
        args += ["-e", f]
    run = subprocess.run(args, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "Lua" not in run.stderr, run.stderr
    return [dict(zip(fields, line.split("\t"))) for line in run.stdout.splitlines()]


# --- Traffic on both lines ------------------------------------------------------

server, api = k2it.CallbackServer(), k2it.Api()
cert = api.AddMessageSubscriber(server.port, "Diag", "Data", "State")
line_port, device_port = k2it.free_udp_port(), k2it.free_udp_port()
eth_line = api.AddLine(cert, "ETHERNET", line_port, False, False, device_port)
eth = k2it.Sim(line_port, ETH_DEVICE, device_port)
ser = k2it.SimProcess([os.environ["K2SIM"], "--serial-dir", com_dir, "--com", str(COM), "--devices", "1",
                       "--first-id", SER_DEVICE, "--commands", "--duration", "200"])
try:
    assert k2it.add_device(api, cert, eth_line, ETH_DEVICE, device_port) == ETH_DEVICE
    eth.wait_for("connected")
    eth.command("data 0102")
    server.wait_for(["Data", ETH_DEVICE, "030102", 3])
    api.SendData(cert, ETH_DEVICE, "04C1C2C3")
    eth.wait_for("data", "04C1C2C3")

    k2it.wait_until(lambda: os.path.exists(os.path.join(com_dir, "COM%d" % COM)), "the simulated COM port")
    # COM port, auto-add, 115200 baud, answer time-out, link time
    ser_line = api.AddLine(cert, "RS232", COM, True, 12, 20, 30)
    k2it.wait_until(lambda: [d["MAC"] for d in api.Devices(cert, ser_line)] == [SER_DEVICE], "the bus search")
    api.DeviceLock(cert, SER_DEVICE, True, True, False, DEFAULT_KEY)
    ser.wait_events("connected", device=SER_DEVICE)
    ser.command("data 0A0B")
    server.wait_for(["Data", SER_DEVICE, "030A0B", 3])

    # --- Metrics: read back after a report ------------------------------------
    metrics = os.path.join(metrics_dir, "kavor2.prom")

    def metric_values():
        values = {}
        try:
            with open(metrics, encoding="utf-8") as f:
                for line in f:
                    if line.startswith("#") or not line.strip():
                        continue
                    name, value = line.rsplit(" ", 1)
                    values[name] = float(value)
        except OSError:
            pass
        return values

    eth_connects = 'kavor2_device_connects_total{line="%d",device="%s"}' % (eth_line, ETH_DEVICE)
    os.kill(pid, signal.SIGUSR1)
    k2it.wait_until(lambda: metric_values().get(eth_connects) == 1, "the metrics file after SIGUSR1", timeout=10)
    check = subprocess.run(["promtool", "check", "metrics"], stdin=open(metrics, "rb"), capture_output=True,
                           text=True, timeout=60)
    assert check.returncode == 0, check.stdout + check.stderr
    v = metric_values()
    assert stat.S_IMODE(os.stat(metrics).st_mode) == 0o644, oct(os.stat(metrics).st_mode)
    assert v['kavor2_lines'] == 2, v
    assert v['kavor2_subscribers'] == 1, v
    assert v['kavor2_line_devices_connected{line="%d"}' % eth_line] == 1, v
    assert v['kavor2_device_connected{line="%d",device="%s"}' % (ser_line, SER_DEVICE)] == 1, v
    assert v['kavor2_device_packets_received_total{line="%d",device="%s"}' % (eth_line, ETH_DEVICE)] > 0, v
    assert v['kavor2_line_info{line="%d",type="RS232",port="%d"}' % (ser_line, COM)] == 1, v
    assert v['kavor2_capture_active'] == 1 and v['kavor2_capture_records_total'] > 0, v
    assert v['kavor2_cache_rows'] == 0, v
    sub = 'subscriber="Diag",callback="%s:%d"' % (k2it.HOST, server.port)
    assert v['kavor2_subscriber_calls_sent_total{%s}' % sub] >= 2, v
    assert 'kavor2_subscriber_calls_pending{%s}' % sub in v, v
    with open(metrics, encoding="utf-8") as f:
        text = f.read()
    assert "# TYPE kavor2_line_crc_errors_total counter" in text, text
    assert cert.strip("{}").upper() not in text.upper(), "the certificate is a secret"
finally:
    eth.stop()
    ser.stop()

# --- The capture: stopped by SIGUSR2, then decoded -------------------------------
os.kill(pid, signal.SIGUSR2)
k2it.wait_until(lambda: "Capture stopped: " + capture in log_text(), "the capture to stop", timeout=10)
assert stat.S_IMODE(os.stat(capture).st_mode) == 0o600, oct(os.stat(capture).st_mode)
info = subprocess.run(["capinfos", "-M", "-c", capture], capture_output=True, text=True, timeout=60)
assert info.returncode == 0, info.stdout + info.stderr

rows = tshark_fields(capture, ["frame.number", "kavor2.kind", "kavor2.direction", "kavor2.line", "kavor2.device",
                               "kavor2.fate", "kavor2.verdict", "kavor2.check.crc", "kavor2.check.auth",
                               "kavor2.check.pnum", "kavor2.key", "k2.prefix.kind", "k2.id.kind", "k2.id.id",
                               "k2.dtype", "k2.flags.names", "k2.pnum", "k2.sender", "k2.receiver",
                               "k2.crc.status", "k2.receipt.code", "k2.svc.command", "k2.frame.data",
                               "kavor2.frame_type", "k2.serial.command", "k2.serial.reply.meaning",
                               "k2.serial.short_address", "k2.serial.line_id", "kavor2.plain", "_ws.expert.message"])
assert rows, "no frames decoded"
for r in rows:
    assert "Malformed" not in r["_ws.expert.message"] and "dissected" not in r["_ws.expert.message"], r


def having(**want):
    return [r for r in rows if all(r[k] == v for k, v in want.items())]


ETH, SER = str(eth_line), str(ser_line)
# The Ethernet ID exchange both ways: this system's ID goes to the device as
# its own request or as the answer to the device's, whichever came first.
assert having(**{"kavor2.line": ETH, "kavor2.direction": "1", "k2.prefix.kind": "2", "kavor2.device": ETH_DEVICE}), \
    "no ID message to the device"
# Its ID messages before the client added it go unanswered (fate 9); later
# ones pass.
heard = having(**{"kavor2.line": ETH, "kavor2.direction": "0", "k2.prefix.kind": "2", "k2.id.id": ETH_DEVICE})
assert any(r["kavor2.fate"] == "1" and r["kavor2.device"] == ETH_DEVICE for r in heard), heard
assert all(r["kavor2.fate"] in ("1", "9") for r in heard), heard
# The key exchange: this system's master key counter request, plain.
req = having(**{"kavor2.line": ETH, "kavor2.direction": "1", "k2.svc.command": "1"})
assert req and req[0]["k2.dtype"] == "1" and "sync" in req[0]["k2.flags.names"].split(","), req
assert req[0]["k2.receiver"] == ETH_DEVICE and req[0]["k2.crc.status"] == "good", req
# Working key assignments both ways, encrypted with the master key and authenticated.
for direction in ("0", "1"):
    wk = having(**{"kavor2.line": ETH, "kavor2.direction": direction, "k2.svc.command": "3"})
    assert wk and wk[0]["kavor2.key"] == "1" and wk[0]["kavor2.check.auth"] == "1", (direction, wk)
# The device's data packet: decrypted, every check passed, the frame inside.
# tshark prints bytes fields in lower case without separators.
data_in = having(**{"kavor2.line": ETH, "kavor2.direction": "0", "k2.dtype": "3", "k2.frame.data": "0102"})
assert data_in, "no data packet with the frame 0102"
d = data_in[0]
assert (d["kavor2.device"], d["kavor2.verdict"], d["kavor2.check.crc"], d["kavor2.check.auth"], d["kavor2.key"]) == \
    (ETH_DEVICE, "1", "1", "1", "2"), d
# Sent right after the key exchange, it may find the engine still busy with
# it: the packet number is then not judged (0).
assert d["kavor2.check.pnum"] in ("0", "1", "2") and d["k2.sender"] == ETH_DEVICE, d
assert "encrypted" in d["k2.flags.names"].split(",") and d["kavor2.plain"].startswith("030102"), d
# The service's receipt for it, and its own data packet to the device.
receipts = having(**{"kavor2.line": ETH, "kavor2.direction": "1", "k2.dtype": "2", "k2.receipt.code": "0"})
assert receipts and receipts[0]["kavor2.check.auth"] == "1", receipts
data_out = having(**{"kavor2.line": ETH, "kavor2.direction": "1", "k2.dtype": "3", "k2.frame.data": "c1c2c3"})
assert data_out and data_out[0]["kavor2.fate"] == "1", data_out

# The serial bus: the search, the connect with the short address, polls and
# replies with good check bytes, and the device's data in a data frame.
assert having(**{"kavor2.line": SER, "kavor2.frame_type": "5"}), "no search probe"
connects = having(**{"kavor2.line": SER, "kavor2.frame_type": "4", "kavor2.direction": "1"})
assert connects and connects[0]["k2.serial.short_address"] == "1", connects
assert connects[0]["kavor2.device"] == SER_DEVICE and len(connects[0]["k2.serial.line_id"]) == 12, connects
# Hexadecimal fields print as 0x.., the reply's meaning as its high half.
polls = having(**{"kavor2.line": SER, "kavor2.frame_type": "1", "k2.serial.command": "0x1f"})
assert polls and polls[0]["k2.serial.short_address"] == "1", polls[:3]
replies = having(**{"kavor2.line": SER, "kavor2.frame_type": "2", "kavor2.direction": "0"})
assert replies and all(r["kavor2.check.crc"] == "1" for r in replies), replies[:3]
assert any(r["k2.serial.reply.meaning"] == "0x06" for r in replies), "no 'nothing to send' reply"
ser_data = having(**{"kavor2.line": SER, "kavor2.frame_type": "3", "kavor2.direction": "0", "k2.frame.data": "0a0b"})
assert ser_data, "no serial data frame with 0A0B"
s = ser_data[0]
assert (s["kavor2.device"], s["kavor2.verdict"], s["kavor2.check.auth"], s["k2.sender"]) == \
    (SER_DEVICE, "1", "1", ""), s
assert having(**{"kavor2.line": SER, "kavor2.frame_type": "3", "kavor2.direction": "1", "k2.dtype": "2"}), \
    "no receipt in a serial data frame"

# Started again: the first file becomes its predecessor.
os.kill(pid, signal.SIGUSR2)
k2it.wait_until(lambda: log_text().count("Capture started: " + capture) == 2, "the capture to start again",
                timeout=10)
assert os.path.exists(capture + ".1") and os.path.exists(capture)
assert stat.S_IMODE(os.stat(capture + ".1").st_mode) == 0o600

# --- The dissector on hostile records --------------------------------------------


def block(kind, body):
    body += b"\0" * (-len(body) % 4)
    return struct.pack("<II", kind, len(body) + 12) + body + struct.pack("<I", len(body) + 12)


def record(kind, direction, raw, frame_type=0, plain=b"", raw_len=None, header_len=36):
    head = b"K2" + bytes([1, header_len, kind, direction, frame_type, 1]) + struct.pack("<I", 0) + b"\xff" * 6
    head += bytes([1, 1, 1, 1, 0, 2]) + struct.pack("<I", 5) + bytes([1, 0])
    head += struct.pack("<HHH", len(raw) if raw_len is None else raw_len, len(plain), 0)
    return head + raw + plain


good = bytes.fromhex("ED9C20") + bytes.fromhex("0911000503010B1552")
hostile = [
    b"",                                                   # nothing at all
    b"K2\x01",                                             # header cut off
    record(1, 0, good)[:40],                               # raw bytes cut off
    record(1, 0, good, raw_len=600),                       # raw length past the record
    record(1, 0, good, header_len=200),                    # header length past the record
    record(1, 0, bytes.fromhex("ED9C")),                   # datagram shorter than its prefix
    record(1, 0, bytes.fromhex("ED9C20FF")),               # K2 packet of one byte
    record(1, 0, bytes.fromhex("ED9C20") + bytes.fromhex("20F1C005") + b"\x01" * 4),  # flags promise more
    record(1, 0, bytes.fromhex("ED9C20") + bytes.fromhex("0911000503010B1553")),      # bad CRC
    record(1, 0, bytes.fromhex("ED9C22") + b"\x01\x02"),  # ID message cut off
    record(1, 0, bytes.fromhex("ED9C20") + bytes.fromhex("0A13000502FF0A1111"), plain=b"\x09"),  # frames overrun
    record(2, 0, b"\xff\xff\x80", frame_type=1),           # command frame cut off
    record(2, 0, b"\x40", frame_type=2),                   # reply cut off
    record(2, 1, b"\x05\x01", frame_type=4),               # connect frame cut off
    record(2, 0, b"\x01\x02", frame_type=7),               # query answer cut off
    record(2, 0, b"\x03", frame_type=9),                   # unknown frame type
    record(9, 0, b"\x00"),                                 # unknown record kind
    bytes(range(256)),                                     # noise
]
shb = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
idb = block(1, struct.pack("<HHI", 147, 0, 0))
with tempfile.NamedTemporaryFile(suffix=".pcapng", delete=False) as f:
    f.write(shb + idb)
    for n, data in enumerate(hostile):
        f.write(block(6, struct.pack("<IIIII", 0, 0, n, len(data), len(data)) + data))
    hostile_file = f.name
try:
    rows = tshark_fields(hostile_file, ["frame.number", "_ws.expert.message", "k2.crc.status"])
    assert len(rows) == len(hostile), rows
    for n, r in enumerate(rows):
        if n == 8:
            assert r["k2.crc.status"] == "bad", r
        else:
            assert "Malformed" in r["_ws.expert.message"], (n, r)
        assert "cannot be dissected" not in r["_ws.expert.message"], (n, r)
    verbose = subprocess.run(["tshark", "-n", "-X", "lua_script:" + lua, "-r", hostile_file, "-V"],
                             capture_output=True, text=True, timeout=120)
    assert verbose.returncode == 0 and "Lua Error" not in verbose.stdout + verbose.stderr, verbose.stderr
finally:
    os.unlink(hostile_file)
k2it.done()
