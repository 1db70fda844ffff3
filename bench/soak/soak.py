#!/usr/bin/env python3
"""No alarm lost: the real kavor2srv on one data directory with a whole site of
simulated devices, three subscribers of different health, SIGKILL of the
service every few minutes, and every event counted from the device to the
client.

The site: --lines Ethernet lines of --devices devices each (one k2sim process
per line) and one serial bus of --bus-devices devices behind a pty, every
device sending numbered event frames (content 45 and the device's sequence
number, a kind the cache keeps) about every --event-every seconds, and every
--burst-every seconds all devices of one line at once.

The subscribers, each owning its devices with GetEvent on:
  healthy  every device the others do not own; accepts every call at once
           (and adds the lines after each start of the service);
  flaky    the first --flaky-devices devices of line 2: answers
           --flaky-faults of the data calls with a fault (the service then
           releases it) and every --flaky-drop-every seconds drops its
           registration connection; each time it registers again and takes
           its devices back with "DeviceLock" and GetEvent, so the cache is
           sent again;
  slow     the first --slow-devices devices of line 3: takes --slow-ms for
           every data call (and every other call with --slow-all-calls).
Every lock and release of a device is announced to every subscriber; a
subscriber slow on every call falls behind those announcements when the
flaky one comes back often, hence the default.

Every --kill-every seconds (varied by a quarter either way) a burst goes out
and, a moment later, the service is killed with SIGKILL, its cache file is
read, and it is started again on the same directory; the subscribers register
again and add their lines and devices again. The service's RSS, descriptors
and threads are sampled every --sample-every seconds.

After --seconds the devices stop sending and the subscribers keep taking
their devices back until every acknowledged frame has arrived or --drain
seconds have passed; then the service is stopped with SIGTERM.

It prints: frames sent, acknowledged by the service (k2sim's data-acked),
delivered once, more than once, not delivered; for each one not delivered
where it was lost:
  before the commit   no cache file read after a kill or at the end held its
                      row; then whether it was acknowledged while its owner
                      was being released (between the failed call or dropped
                      connection and the lock taken again), at most
                      --kill-window seconds before a kill, or neither
  in the cache        its row is still in the file at the end
  after the cache     its row was in the file after a kill and is gone at the
                      end, yet no owner accepted it
for each kill, how the frames acknowledged in the second before it fared
(row committed, delivered without a row left, lost), which shows the window
between the receipt and the commit; and the growth of RSS, descriptors and
threads in each service run from --warmup seconds after the subscribers had
added their devices (every sample goes to samples.csv in the data directory,
which is kept when --data-dir names it or the run fails).

With --check the exit status is 1 when an acknowledged frame was not
delivered, the cache file was damaged, or growth passed --max-rss-growth-mb,
--max-fd-growth or --max-thread-growth. Two windows known to lose frames can
be let pass (they are still reported): --tolerate-kill-window for frames lost
before the commit and acknowledged at most --kill-window seconds before a kill
(the receipt goes out before the row is committed), --tolerate-release-window
for frames acknowledged while their owner was being released (the record is
handled after the release and finds no owner).

Loopback only: run it in a network namespace with only loopback up, e.g.
  unshare -n bash -c 'ip link set lo up; python3 bench/soak/soak.py --seconds 3600 --kill-every 300'
"""

import argparse
import bisect
import collections
import http.client
import os
import random
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client
import xmlrpc.server
import socketserver

HOST = "127.0.0.1"
EVENT_CONTENT = "45"  # event kind 5: the cache keeps it
SEQ_DIGITS = 8        # k2sim --number: 4 bytes after the content
DEFAULT_KEY = "4B322D44454641554C542D4B45592D31"  # k2sim's and the service's default master key
API_TIMEOUT = 30.0
START_DEADLINE = 30.0
NOT_FOUND = 10  # fault code of an unknown certificate
UNKNOWN_DEVICE = 1  # fault code of "Device not found" (among others)
GAP_SLACK = 0.05  # s: a release gap's ends as seen by the subscriber, not the service
SLOPE_SPAN = 240  # s: shorter runs give no meaningful rate of growth
# s: a receipt already on its way when the service was killed reaches the
# device a moment after the kill; no run acknowledges anything this soon
# after its start.
RECEIPT_LAG = 0.2
LOST_SHOWN = 20  # lost frames printed one by one; all go to lost-frames.txt
WINDOW_LOOK = 1.0  # s before a kill: the frames whose fate shows the receipt-to-commit window


def now():
    return time.monotonic()


def event_time(stamp):
    """The monotonic time of a k2sim event line's "hh:mm:ss.zzz" (local time
    of day), read moments after it was written: the pipe's delay under load
    must not move a receipt past a kill."""
    try:
        h, m, rest = stamp.split(":")
        of_day = int(h) * 3600 + int(m) * 60 + float(rest)
    except ValueError:
        return now()
    mono, wall = now(), time.time()
    t = time.localtime(wall)
    ago = (t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec + wall % 1 - of_day) % 86400
    return mono - (ago if ago < 3600 else 0.0)


# --- Frames ----------------------------------------------------------------

class Ledger:
    """Every numbered frame by (device, sequence): when it was sent, when the
    service acknowledged it, and each call that handed it to a subscriber."""

    def __init__(self):
        self.lock = threading.Lock()
        self.sent = {}
        self.acked = {}
        self.delivered = collections.defaultdict(list)  # key -> [(time, subscriber, resend)]
        self.refused = collections.Counter()            # key -> calls answered with a fault
        self.stray = collections.Counter()              # data calls that carry no numbered frame

    @staticmethod
    def key(device, frame_hex):
        if len(frame_hex) < 2 + len(EVENT_CONTENT) + SEQ_DIGITS:
            return None
        try:
            return device, int(frame_hex[-SEQ_DIGITS:], 16)
        except ValueError:
            return None

    def on_sent(self, device, frame_hex, t):
        k = self.key(device, frame_hex)
        if k:
            with self.lock:
                self.sent.setdefault(k, t)

    def on_acked(self, device, frame_hex, t):
        k = self.key(device, frame_hex)
        if k:
            with self.lock:
                self.acked.setdefault(k, t)

    def on_call(self, subscriber, device, frame_hex, resend, accepted):
        k = self.key(device, frame_hex)
        with self.lock:
            if not k:
                self.stray[subscriber] += 1
            elif accepted:
                self.delivered[k].append((now(), subscriber, resend))
            else:
                self.refused[k] += 1

    def all_arrived(self, hopeless):
        """Whether every acknowledged frame has been delivered, but for those
        that `hopeless`(key, time acknowledged) says can no longer come."""
        with self.lock:
            return all(k in self.delivered or hopeless(k, t) for k, t in self.acked.items())


# --- Devices ---------------------------------------------------------------

class SimLine:
    """One k2sim process: an Ethernet line's devices or the serial bus. Data
    frames go out on command; its event lines feed the ledger."""

    def __init__(self, args, ledger, name, device_ids, log_path):
        self.name = name
        self.device_ids = device_ids
        self.ledger = ledger
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.write_lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            words = line.split()
            if len(words) >= 3:
                event = words[2]
                if event == "data-sent" and len(words) > 3:
                    self.ledger.on_sent(words[1], words[3], event_time(words[0]))
                elif event == "data-acked" and len(words) > 3:
                    self.ledger.on_acked(words[1], words[3], event_time(words[0]))
                elif event in ("status-sent", "id-request-sent", "id-answer-sent", "id-request-received"):
                    continue
            self.log.write(line)
        self.log.flush()

    def command(self, text):
        with self.write_lock:
            try:
                self.proc.stdin.write(text + "\n")
                self.proc.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass

    def send(self, device_id):
        self.command("%s data %s" % (device_id, EVENT_CONTENT))

    def burst(self):
        self.command("data " + EVENT_CONTENT)

    def stop(self):
        """Its exit status: 0 when it stopped cleanly on SIGTERM."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return "killed: no stop within 30 s"
        return self.proc.returncode


def ids_from(first, count):
    base = int(first, 16)
    return ["%012X" % (base + i) for i in range(count)]


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def free_tcp_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def free_udp_run(count, rng, taken):
    """A base port with `count` free UDP ports after it, below the ephemeral
    range so that no socket of the run takes one meanwhile."""
    for _ in range(1000):
        base = rng.randrange(20000, 32000 - count)
        if any(p in taken for p in range(base, base + count)):
            continue
        socks = []
        try:
            for p in range(base, base + count):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind((HOST, p))
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
        taken.update(range(base, base + count))
        return base
    raise RuntimeError("no run of %d free UDP ports" % count)


# --- The service -----------------------------------------------------------

class ServiceEnded(Exception):
    pass


class Service:
    def __init__(self, program, data_dir, port, extra):
        self.program, self.data_dir, self.port, self.extra = program, data_dir, port, extra
        self.proc = None
        self.runs = 0
        self.started_at = None
        self.ready_at = None  # when the subscribers had added all devices in this run

    def start(self):
        env = dict(os.environ, KAVOR2_SYSCONFDIR=os.path.join(self.data_dir, "etc"))
        env.pop("NOTIFY_SOCKET", None)
        self.runs += 1
        log = open(os.path.join(self.data_dir, "service-%d.out" % self.runs), "w")
        self.proc = subprocess.Popen([self.program, "/noncrypt", "/port=%d" % self.port,
                                      "/datadir=" + self.data_dir,
                                      "/comdir=" + os.path.join(self.data_dir, "ports"),
                                      "/eventlog=" + os.path.join(self.data_dir, "events.log")] + self.extra,
                                     env=env, stdout=log, stderr=subprocess.STDOUT)
        end = now() + START_DEADLINE
        while True:
            try:
                with socket.create_connection((HOST, self.port), timeout=1):
                    break
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("the service ended at start with %s" % self.proc.returncode)
                if now() > end:
                    raise RuntimeError("the service never listened")
                time.sleep(0.05)
        self.started_at = now()
        self.ready_at = None

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(30)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def check_running(self):
        """Raises ServiceEnded when the service has ended by itself (a crash,
        a sanitizer's report), with the end of its output."""
        if self.proc is not None and self.proc.poll() is not None:
            path = os.path.join(self.data_dir, "service-%d.out" % self.runs)
            with open(path, errors="replace") as f:
                tail = f.read()[-4000:]
            raise ServiceEnded("run %d of the service ended by itself with %s:\n%s"
                               % (self.runs, self.proc.returncode, tail))

    def sample(self):
        """(rss kB, descriptors, threads) of the running service, or None."""
        if not self.alive():
            return None
        pid = self.proc.pid
        try:
            rss = threads = None
            with open("/proc/%d/status" % pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        rss = int(line.split()[1])
                    elif line.startswith("Threads:"):
                        threads = int(line.split()[1])
            fds = len(os.listdir("/proc/%d/fd" % pid))
        except (OSError, ValueError):
            return None
        if rss is None or threads is None:
            return None
        return rss, fds, threads


def cache_rows(db_file):
    """(device, data) of every row of a cache file as a kill or a stop left it;
    a copy is opened, so SQLite rolls a hot journal back there, not here."""
    if not os.path.exists(db_file):
        return set(), "no file"
    scratch = tempfile.mkdtemp(prefix="k2-soak-cache")
    try:
        copy = os.path.join(scratch, "c.S3DB")
        shutil.copyfile(db_file, copy)
        if os.path.exists(db_file + "-journal"):
            shutil.copyfile(db_file + "-journal", copy + "-journal")
        db = sqlite3.connect(copy, timeout=5)
        try:
            verdict = [r[0] for r in db.execute("PRAGMA integrity_check")]
            rows = set(db.execute("SELECT IDDevice, Data FROM LogData"))
            return rows, "ok" if verdict == ["ok"] else "integrity: %s" % verdict
        finally:
            db.close()
    except sqlite3.Error as e:
        return set(), "unreadable: %s" % e
    finally:
        shutil.rmtree(scratch)


# --- Subscribers -----------------------------------------------------------

class _TimeoutTransport(xmlrpc.client.Transport):
    def make_connection(self, host):
        conn = super().make_connection(host)
        conn.timeout = API_TIMEOUT
        return conn


class Api:
    """One kept-alive connection to the service: a registration lives as long
    as the connection it was made over."""

    def __init__(self, port):
        self.proxy = xmlrpc.client.ServerProxy("http://%s:%d/RPC2" % (HOST, port), transport=_TimeoutTransport())

    def __getattr__(self, method):
        if method.startswith("_"):
            raise AttributeError(method)
        return getattr(self.proxy, method)

    def close(self):
        try:
            self.proxy("close")()
        except Exception:
            pass


class _Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
    rpc_paths = ("/xml-rpc",)
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass


class _Server(socketserver.ThreadingMixIn, xmlrpc.server.SimpleXMLRPCServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # the service killed in the middle of a call


class Site:
    """The lines' IDs in each run of the service: the subscriber that adds the
    lines publishes them, the others wait for them to add their devices."""

    def __init__(self, lines):
        self.lines = lines
        self.cond = threading.Condition()
        self.generation = 0
        self.ids = {}

    def restarted(self, generation):
        with self.cond:
            self.generation = generation
            self.ids = None
            self.cond.notify_all()

    def publish(self, generation, ids):
        with self.cond:
            if generation == self.generation:
                self.ids = ids
                self.cond.notify_all()

    def wait(self, generation, timeout=START_DEADLINE):
        """The IDs of this run; None when a newer run has begun or none came."""
        with self.cond:
            self.cond.wait_for(lambda: self.generation != generation or self.ids is not None, timeout)
            return self.ids if self.generation == generation else None


class Subscriber:
    """A client with its own callback server, owning its devices with
    GetEvent on. A controller thread registers it, adds (after a start of the
    service) or locks again (after a release) its devices, and brings it back
    whenever the service has dropped it."""

    def __init__(self, name, kind, devices, site, adds_lines, ledger, opts, rng, service_port):
        self.name, self.kind, self.devices, self.site, self.ledger = name, kind, devices, site, ledger
        self.adds_lines = adds_lines
        self.opts, self.rng = opts, rng
        self.service_port = service_port
        self.fault_rate = opts.flaky_faults if kind == "flaky" else 0.0
        self.delay = opts.slow_ms / 1000.0 if kind == "slow" else 0.0
        self.state_delay = self.delay if opts.slow_all_calls else 0.0
        self.server = _Server((HOST, 0), _Handler, logRequests=False, allow_none=True)
        self.server.register_function(self._data, "Data")
        self.server.register_function(self._state, "State")
        self.server.register_function(self._state, "Ping")
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.lock = threading.Lock()
        self.api = None
        self.cert = None
        self.wake = threading.Event()
        self.need = None            # "rebuild" after a restart, "rejoin" after a release
        self.rebuilt_generation = 0
        self.generation = 0
        # [from, to]: from a failed call or a dropped connection (the service
        # releases it) until its devices are locked again; to None while open.
        self.gaps = []
        self.faults_answered = 0
        self.rejoins = 0
        self.drops = 0
        self.errors = collections.Counter()
        self.stopping = False
        self.next_drop = now() + opts.flaky_drop_every if kind == "flaky" and opts.flaky_drop_every > 0 else None
        threading.Thread(target=self._control, daemon=True).start()

    # The callback server's methods.
    def _data(self, *params):
        if self.delay:
            time.sleep(self.delay)
        device, frame_hex = str(params[0]), str(params[1]) if len(params) > 1 else ""
        resend = len(params) == 2
        if self.fault_rate and self.rng.random() < self.fault_rate:
            with self.lock:
                self.faults_answered += 1
                self._open_gap()
            self.ledger.on_call(self.name, device, frame_hex, resend, False)
            self._ask("rejoin")
            raise xmlrpc.client.Fault(4, "flaky subscriber refuses this one")
        self.ledger.on_call(self.name, device, frame_hex, resend, True)
        return True

    def _state(self, *params):
        if self.state_delay:
            time.sleep(self.state_delay)
        return True

    def _open_gap(self):
        if not self.gaps or self.gaps[-1][1] is not None:
            self.gaps.append([now(), None])

    def _close_gap(self):
        with self.lock:
            if self.gaps and self.gaps[-1][1] is None:
                self.gaps[-1][1] = now()

    def in_gap(self, t, slack):
        with self.lock:
            return any(a - slack <= t <= (b if b is not None else float("inf")) + slack for a, b in self.gaps)

    # The controller.
    def _ask(self, what):
        with self.lock:
            if self.need != "rebuild":
                self.need = what
        self.wake.set()

    def service_restarted(self, generation):
        with self.lock:
            self.generation = generation
            self.need = "rebuild"
        self.wake.set()

    def _control(self):
        while not self.stopping:
            self.wake.wait(0.2)
            self.wake.clear()
            if self.stopping:
                return
            if self.next_drop is not None and now() >= self.next_drop:
                self.next_drop = now() + self.opts.flaky_drop_every
                self._drop()
            with self.lock:
                need, generation = self.need, self.generation
                self.need = None
            if need is None:
                continue
            try:
                if need == "rebuild":
                    if self._rebuild(generation):
                        with self.lock:
                            self.rebuilt_generation = generation
                else:
                    self._rejoin(generation)
            except (OSError, xmlrpc.client.Error, http.client.HTTPException) as e:
                self.errors[type(e).__name__] += 1
                # The service went away meanwhile (its next start asks again)
                # or dropped this registration: it comes back, locking the
                # devices it has and adding those it had no time to add.
                with self.lock:
                    if self.need is None:
                        self.need = "rejoin"
                time.sleep(0.2)

    def _register(self):
        """A new registration over a new connection (the old one's, if still
        open, is closed)."""
        api = Api(self.service_port)
        cert = api.AddMessageSubscriber(self.port, self.name, "Data", "State")
        if self.api is not None:
            self.api.close()
        self.api, self.cert = api, cert

    def _rebuild(self, generation):
        """Registers and adds its devices (and first the lines, when it adds
        them); False when the service went on to a newer run meanwhile."""
        self.cert = None
        self._register()
        if self.adds_lines:
            self.site.publish(generation, {line.name: line.add(self.api, self.cert) for line in self.site.lines})
        ids = self.site.wait(generation)
        if ids is None:
            return False
        for line, index in self.devices:
            line.add_device(self.api, self.cert, ids[line.name], index)
        return True

    def _rejoin(self, generation):
        # The service releases the old registration once it has handled the
        # failed call or the closed connection; until then the devices are
        # still its own and cannot be locked again. A registration over the
        # old connection would be released with it.
        if self.cert is not None:
            probe = Api(self.service_port)
            try:
                end = now() + 10
                while now() < end:
                    try:
                        probe.Ping(self.cert)
                    except xmlrpc.client.Fault as f:
                        if f.faultCode == NOT_FOUND:
                            break
                        raise
                    time.sleep(0.05)
            finally:
                probe.close()
        self._register()
        ids = None
        for line, index in self.devices:
            try:
                self.api.DeviceLock(self.cert, line.device_ids[index], True, True)
            except xmlrpc.client.Fault as f:
                if f.faultCode == NOT_FOUND:
                    self.errors["released while locking"] += 1
                    return  # released again meanwhile (a re-sent call refused): it comes back once more
                if f.faultCode != UNKNOWN_DEVICE or not f.faultString.startswith("Device not found"):
                    raise
                # Released in the middle of adding its devices after a start:
                # the rest are added now.
                ids = ids or self.site.wait(generation)
                if ids is None:
                    return
                line.add_device(self.api, self.cert, ids[line.name], index)
        self.rejoins += 1
        self._close_gap()
        with self.lock:
            self.rebuilt_generation = max(self.rebuilt_generation, generation)

    def _drop(self):
        if self.api is None:
            return
        with self.lock:
            self._open_gap()
        self.drops += 1
        self.api.close()
        self.api = None
        self._ask("rejoin")

    def stop(self):
        self.stopping = True
        self.wake.set()
        if self.api is not None:
            self.api.close()
        self.server.shutdown()
        self.server.server_close()


class EthernetLine:
    def __init__(self, index, opts, ledger, data_dir, rng, taken_ports):
        self.name = "line%d" % (index + 1)
        self.port = free_udp_port()
        while self.port in taken_ports:
            self.port = free_udp_port()
        taken_ports.add(self.port)
        self.base = free_udp_run(opts.devices, rng, taken_ports)
        self.device_ids = ids_from("%06X000001" % (index + 1), opts.devices)
        args = [opts.k2sim, "--service", "%s:%d" % (HOST, self.port), "--devices", str(opts.devices),
                "--first-id", self.device_ids[0], "--base-port", str(self.base), "--number",
                "--data", EVENT_CONTENT, "--commands", "--id-every", "500",
                "--duration", str(opts.seconds + opts.drain + 600)]
        self.sim = SimLine(args, ledger, self.name, self.device_ids, os.path.join(data_dir, self.name + ".k2sim"))

    def add(self, api, cert):
        return api.AddLine(cert, "ETHERNET", self.port, False, False, self.base)

    def add_device(self, api, cert, line_id, index):
        api.AddDevice(cert, line_id, self.device_ids[index], True, False, True, HOST, self.base + index, True, True)


class SerialBus:
    COM = 1

    def __init__(self, opts, ledger, data_dir):
        self.name = "bus"
        ports = os.path.join(data_dir, "ports")
        os.makedirs(ports, exist_ok=True)
        self.device_ids = ids_from("0000FF000001", opts.bus_devices)
        args = [opts.k2sim, "--serial-dir", ports, "--com", str(self.COM), "--devices", str(opts.bus_devices),
                "--first-id", self.device_ids[0], "--number", "--data", EVENT_CONTENT, "--commands",
                "--duration", str(opts.seconds + opts.drain + 600)]
        self.sim = SimLine(args, ledger, self.name, self.device_ids, os.path.join(data_dir, "bus.k2sim"))
        link = os.path.join(ports, "COM%d" % self.COM)
        end = now() + START_DEADLINE
        while not os.path.islink(link):
            if now() > end or self.sim.proc.poll() is not None:
                raise RuntimeError("k2sim made no serial bus")
            time.sleep(0.05)

    def add(self, api, cert):
        # COM port, no auto-add, 115200 baud, answer time-out 2 s, link time 30 s.
        return api.AddLine(cert, "RS232", self.COM, False, 12, 20, 30)

    def add_device(self, api, cert, line_id, index):
        api.AddDevice(cert, line_id, self.device_ids[index], True, False, 0, DEFAULT_KEY)


# --- The run ---------------------------------------------------------------

class Sender:
    """Each device sends about every event_every seconds (uniformly spread),
    and every burst_every seconds all devices of one line at once."""

    def __init__(self, lines, opts, rng):
        self.lines, self.opts, self.rng = lines, opts, rng
        self.stop_event = threading.Event()
        self.lock = threading.Lock()
        self.bursts = 0
        start = now()
        self.due = [(start + rng.uniform(0, opts.event_every), li, di)
                    for li, line in enumerate(lines) for di in range(len(line.device_ids))]
        self.due.sort()
        self.next_burst = start + opts.burst_every if opts.burst_every > 0 else None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def burst(self, line=None):
        line = line or self.rng.choice(self.lines)
        with self.lock:
            self.bursts += 1
        line.sim.burst()

    def _run(self):
        while not self.stop_event.wait(0.02):
            t = now()
            while self.due and self.due[0][0] <= t:
                _, li, di = self.due.pop(0)
                line = self.lines[li]
                line.sim.send(line.device_ids[di])
                bisect.insort(self.due, (t + self.rng.uniform(0.5, 1.5) * self.opts.event_every, li, di))
            if self.next_burst is not None and t >= self.next_burst:
                self.next_burst = t + self.rng.uniform(0.75, 1.25) * self.opts.burst_every
                self.burst()

    def stop(self):
        self.stop_event.set()
        self.thread.join()


class Sampler:
    def __init__(self, service, every):
        self.service, self.every = service, every
        self.samples = []  # (run, seconds since the run was ready or None, rss kB, fds, threads)
        self.stop_event = threading.Event()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def take(self):
        with self.lock:
            s = self.service.sample()
            ready = self.service.ready_at
            if s:
                self.samples.append((self.service.runs, None if ready is None else now() - ready) + s)

    def _run(self):
        while not self.stop_event.wait(self.every):
            self.take()

    def stop(self):
        self.stop_event.set()
        self.thread.join()


def growth(samples, warmup):
    """Per service run with at least two samples after the warm-up: (run,
    seconds covered, rss kB, fds, threads growth, rss slope kB/h)."""
    runs = collections.defaultdict(list)
    for s in samples:
        if s[1] is not None and s[1] >= warmup:
            runs[s[0]].append(s)
    out = []
    for run, ss in sorted(runs.items()):
        if len(ss) < 2:
            continue
        first, last = ss[0], ss[-1]
        span = last[1] - first[1]
        ts = [s[1] for s in ss]
        rs = [s[2] for s in ss]
        mt, mr = sum(ts) / len(ts), sum(rs) / len(rs)
        var = sum((t - mt) ** 2 for t in ts)
        slope = sum((t - mt) * (r - mr) for t, r in zip(ts, rs)) / var * 3600 if var else 0.0
        out.append((run, span, last[2] - first[2], last[3] - first[3], last[4] - first[4], slope))
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    p.add_argument("--program", default=os.path.join(root, "build/src/app/kavor2srv"))
    p.add_argument("--k2sim", default=os.path.join(root, "build/tools/k2sim/k2sim"))
    p.add_argument("--data-dir", help="kept after the run (default: a temporary one, removed)")
    p.add_argument("--seconds", type=float, default=120, help="sending phase (default 120)")
    p.add_argument("--drain", type=float, default=60, help="most time for the last deliveries (default 60)")
    p.add_argument("--kill-every", type=float, default=60, help="SIGKILL period, 0: never (default 60)")
    p.add_argument("--lines", type=int, default=4)
    p.add_argument("--devices", type=int, default=50, help="devices per Ethernet line")
    p.add_argument("--bus-devices", type=int, default=8, help="devices on the serial bus, 0: no bus")
    p.add_argument("--event-every", type=float, default=20, help="mean seconds between a device's events")
    p.add_argument("--burst-every", type=float, default=30, help="seconds between line bursts, 0: none")
    p.add_argument("--flaky-faults", type=float, default=0.10)
    p.add_argument("--flaky-drop-every", type=float, default=60)
    p.add_argument("--flaky-devices", type=int, default=10)
    p.add_argument("--slow-devices", type=int, default=25)
    p.add_argument("--slow-ms", type=float, default=200, help="the slow subscriber's time for each data call")
    p.add_argument("--slow-all-calls", action="store_true", help="and for each state call and Ping too")
    p.add_argument("--sample-every", type=float, default=10)
    p.add_argument("--warmup", type=float, default=20,
                   help="seconds after the subscribers have added their devices in a run before growth counts")
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--check", action="store_true", help="exit 1 on a lost acknowledged frame or growth")
    p.add_argument("--tolerate-kill-window", action="store_true",
                   help="frames lost before the commit and acknowledged just before a kill do not fail --check")
    p.add_argument("--tolerate-release-window", action="store_true",
                   help="frames acknowledged while their owner was being released do not fail --check")
    p.add_argument("--kill-window", type=float, default=2.0)
    p.add_argument("--kill-after-burst-ms", type=float, default=100,
                   help="each kill comes at most this long after a burst (uniformly spread)")
    p.add_argument("--max-rss-growth-mb", type=float, default=16)
    p.add_argument("--max-fd-growth", type=int, default=16)
    p.add_argument("--max-thread-growth", type=int, default=8)
    opts = p.parse_args()

    seed = opts.seed if opts.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    keep = opts.data_dir is not None
    data_dir = opts.data_dir or tempfile.mkdtemp(prefix="k2-soak")
    os.makedirs(data_dir, exist_ok=True)
    db_file = os.path.join(data_dir, os.path.basename(opts.program) + ".S3DB")
    print("soak: seed %d, %.0f s, kill every %.0f s, %d lines x %d devices + bus of %d, data in %s"
          % (seed, opts.seconds, opts.kill_every, opts.lines, opts.devices, opts.bus_devices, data_dir), flush=True)

    ledger = Ledger()
    taken = set()
    lines = [EthernetLine(i, opts, ledger, data_dir, rng, taken) for i in range(opts.lines)]
    bus = SerialBus(opts, ledger, data_dir) if opts.bus_devices > 0 else None
    service = Service(opts.program, data_dir, free_tcp_port(), [])

    all_lines = lines + ([bus] if bus else [])
    site = Site(all_lines)
    # The flaky one takes the first devices of line 2, the slow one those of
    # line 3 (or of the last line), the healthy one all the rest.
    taken_devices = set()

    def take(line, count):
        out = [(line, i) for i in range(len(line.device_ids)) if (line.name, i) not in taken_devices][:count]
        taken_devices.update((line.name, i) for line, i in out)
        return out

    flaky = take(lines[min(1, len(lines) - 1)], opts.flaky_devices) if lines else []
    slow = take(lines[min(2, len(lines) - 1)], opts.slow_devices) if lines else []
    healthy = [(line, i) for line in all_lines for i in range(len(line.device_ids))
               if (line.name, i) not in taken_devices]
    subscribers = [Subscriber("healthy", "healthy", healthy, site, True, ledger, opts, random.Random(rng.random()),
                              service.port)]
    for name, devices in (("flaky", flaky), ("slow", slow)):
        if devices:
            subscribers.append(Subscriber(name, name, devices, site, False, ledger, opts,
                                          random.Random(rng.random()), service.port))

    kills, snapshots, integrity = [], [], []
    sim_ends = {}
    sampler = None
    sender = None
    status = 0
    try:
        service.start()
        sampler = Sampler(service, opts.sample_every)
        generation = 1
        site.restarted(generation)
        for s in subscribers:
            s.service_restarted(generation)
        wait_rebuilt(subscribers, generation)
        service.ready_at = now()
        print("  run 1 ready after %.1f s" % (service.ready_at - service.started_at), flush=True)
        start = now()
        sender = Sender(all_lines, opts, rng)
        next_kill = start + opts.kill_every * rng.uniform(0.6, 1.0) if opts.kill_every > 0 else None
        end = start + opts.seconds
        while now() < end:
            service.check_running()
            if service.ready_at is None and all(s.rebuilt_generation >= generation for s in subscribers):
                service.ready_at = now()
                print("  run %d ready after %.1f s" % (service.runs, service.ready_at - service.started_at), flush=True)
            if next_kill is not None and now() >= next_kill and next_kill < end:
                # Kill while frames stream in: a burst, then a moment later.
                sender.burst()
                time.sleep(rng.uniform(0.0, opts.kill_after_burst_ms / 1000.0))
                sampler.take()
                kills.append(now())
                service.kill()
                rows, verdict = cache_rows(db_file)
                snapshots.append(rows)
                integrity.append(verdict)
                print("  %5.0f s: killed; %d rows in the cache (%s)" % (now() - start, len(rows), verdict), flush=True)
                service.start()
                generation += 1
                site.restarted(generation)
                for s in subscribers:
                    s.service_restarted(generation)
                next_kill = now() + opts.kill_every * rng.uniform(0.75, 1.25)
            time.sleep(0.1)
        sender.stop()
        sent_end = now()
        # The last deliveries: the flaky one comes back as often as it needs.
        # A frame acknowledged before a kill that neither reached its owner
        # nor had its row in the file the kill left will never come.
        stored_at_kill = [set(k for k in (Ledger.key(d, data) for d, data in rows) if k) for rows in snapshots]

        def hopeless(k, t):
            i = bisect.bisect_left(kills, t - RECEIPT_LAG)
            return i < len(kills) and k not in stored_at_kill[i]

        while now() - sent_end < opts.drain and not (now() - sent_end > 3 and ledger.all_arrived(hopeless)):
            service.check_running()
            time.sleep(0.5)
        drained = now() - sent_end
        sampler.take()
        sampler.stop()
        for s in subscribers:
            s.stopping = True
        rc = service.stop()
        final_rows, verdict = cache_rows(db_file)
        integrity.append(verdict)
    except ServiceEnded as e:
        print("FAIL: %s" % e)
        print("data directory kept: %s" % data_dir)
        sys.exit(1)
    finally:
        if sender and not sender.stop_event.is_set():
            sender.stop()
        for s in subscribers:
            s.stop()
        for line in all_lines:
            sim_ends[line.name] = line.sim.stop()
        if service.alive():
            service.proc.kill()
            service.proc.wait()

    status = report(opts, data_dir, ledger, subscribers, sim_ends, kills, snapshots, final_rows, integrity,
                    sampler.samples, rc, drained, sender.bursts, start, sent_end)
    log_path = os.path.join(data_dir, "events.log")
    cache_errors = count_cache_errors(log_path)
    if cache_errors:
        print("cache errors in the event log: %s" % ", ".join("%s %d" % kv for kv in cache_errors.items()))
    if not keep:
        if status == 0:
            shutil.rmtree(data_dir, ignore_errors=True)
        else:
            print("data directory kept: %s" % data_dir)
    sys.exit(status if opts.check else 0)


def wait_rebuilt(subscribers, generation, timeout=120):
    end = now() + timeout
    while any(s.rebuilt_generation < generation for s in subscribers):
        if now() > end:
            raise RuntimeError("subscribers not back after the start")
        time.sleep(0.05)


def count_cache_errors(path):
    texts = ("Insert to database error", "Select database error", "Update database error",
             "Database create error")
    counts = collections.Counter()
    try:
        with open(path, encoding="cp1251", errors="replace") as f:
            for line in f:
                for t in texts:
                    if t in line:
                        counts[t] += 1
    except OSError:
        pass
    return counts


def report(opts, data_dir, ledger, subscribers, sim_ends, kills, snapshots, final_rows, integrity, samples, rc,
           drained, bursts, start, sent_end):
    def keys_of(rows):
        out = set()
        for device, data in rows:
            k = Ledger.key(device, data)
            if k:
                out.add(k)
        return out

    ever_committed = set()
    for rows in snapshots:
        ever_committed |= keys_of(rows)
    still = keys_of(final_rows)
    ever_committed |= still
    owner_of = {line.device_ids[i]: s for s in subscribers for line, i in s.devices}

    sent, acked, delivered = ledger.sent, ledger.acked, ledger.delivered
    once = sum(1 for k in acked if len(delivered.get(k, ())) == 1)
    more = sum(1 for k in acked if len(delivered.get(k, ())) > 1)
    lost = set(k for k in acked if k not in delivered)
    unacked_delivered = sum(1 for k in delivered if k not in acked)

    def next_after(times, t):
        i = bisect.bisect_left(times, t - RECEIPT_LAG)
        return times[i] - t if i < len(times) else None

    where = collections.Counter()
    before_kill, before_release, unexplained, window_lost = [], [], [], []
    for k in sorted(lost):
        if k in still:
            where["in the cache"] += 1
        elif k in ever_committed:
            where["after the cache"] += 1
        else:
            where["before the commit"] += 1
            t = acked[k]
            dk = next_after(kills, t)
            if owner_of[k[0]].in_gap(t, GAP_SLACK):
                before_release.append(k)
            elif dk is not None and dk <= opts.kill_window:
                before_kill.append(dk)
                window_lost.append(k)
            else:
                unexplained.append(k)

    print("soak over: %.0f s sending, %d kills, %d bursts, drained in %.1f s, service stopped with %s"
          % (sent_end - start, len(kills), bursts, drained, rc))
    print("frames sent                %8d" % len(sent))
    print("  acknowledged             %8d" % len(acked))
    print("  not acknowledged         %8d  (device not connected or disabled, the service down, a packet lost)"
          % (len(sent) - len(acked)))
    print("acknowledged frames")
    print("  delivered once           %8d" % once)
    print("  delivered more than once %8d" % more)
    print("  not delivered            %8d" % len(lost))
    for w in ("before the commit", "in the cache", "after the cache"):
        print("    %-22s %8d" % (w, where[w]))
    if where["before the commit"]:
        def span(v):
            return " (%.3f to %.3f s before)" % (min(v), max(v)) if v else ""
        print("      acknowledged at most %.1f s before a kill          %6d%s"
              % (opts.kill_window, len(before_kill), span(before_kill)))
        print("      acknowledged while its owner was being released   %6d" % len(before_release))
        print("      other                                             %6d" % len(unexplained))
    def nearest(times, t):
        before = [t - x for x in times if x <= t]
        after = [x - t for x in times if x > t]
        return ("%.3f s before" % min(before) if before else "none before") + ", " + \
               ("%.3f s after" % min(after) if after else "none after")

    details = ["lost %s #%d: sent at %.3f s, acknowledged at %.3f s, refused by its owner %d times; "
               "kill %s; owner %s, release %s" % (k[0], k[1], sent.get(k, acked[k]) - start, acked[k] - start,
                                                  ledger.refused[k], nearest(kills, acked[k]), owner_of[k[0]].name,
                                                  nearest([g[0] for g in owner_of[k[0]].gaps], acked[k]))
               for k in sorted(lost)]
    for line in details[:LOST_SHOWN]:
        print("    " + line)
    if details:
        with open(os.path.join(data_dir, "lost-frames.txt"), "w") as f:
            f.write("\n".join(details) + "\n")
        print("    (all %d in lost-frames.txt of the data directory)" % len(details))
    # The receipt-to-commit window, as each kill shows it: of the frames
    # acknowledged just before it, which had their row in the file the kill
    # left, which had reached their owner only, and which were lost.
    for n, (kt, rows) in enumerate(zip(kills, snapshots), 1):
        committed_here = keys_of(rows)
        near = [k for k, t in acked.items() if -RECEIPT_LAG <= kt - t <= WINDOW_LOOK]
        got = {"lost": [], "committed": [], "delivered, no row": []}
        for k in near:
            if k in committed_here:
                got["committed"].append(kt - acked[k])
            elif k in lost:
                got["lost"].append(kt - acked[k])
            elif any(d[0] < kt for d in delivered.get(k, ())):
                got["delivered, no row"].append(kt - acked[k])
        parts = []
        for name, gaps in got.items():
            if gaps:
                parts.append("%s %d (%.3f-%.3f s before)" % (name, len(gaps), min(gaps), max(gaps)))
        print("kill %d at %.0f s: frames acknowledged in the last %.0f s before it: %d; %s"
              % (n, kt - start, WINDOW_LOOK, len(near), "; ".join(parts) if parts else "none"))
    if ledger.stray:
        print("data calls without a numbered frame: %s" % dict(ledger.stray))
    if unacked_delivered:
        print("unacknowledged frames delivered anyway %d (their receipt was lost)" % unacked_delivered)
    latencies = sorted(max(0.0, min(t for t, _, _ in delivered[k]) - acked[k]) for k in acked if k in delivered)
    if latencies:
        def pct(q):
            return latencies[min(len(latencies) - 1, int(q * len(latencies)))]
        print("acknowledgement to first delivery: p50 %.3f s, p99 %.3f s, max %.3f s"
              % (pct(0.5), pct(0.99), latencies[-1]))
    for s in subscribers:
        got = sum(1 for k, ds in delivered.items() for d in ds if d[1] == s.name)
        print("subscriber %-8s deliveries %6d, faults answered %4d, drops %3d, rejoins %4d%s"
              % (s.name, got, s.faults_answered, s.drops, s.rejoins,
                 (", errors " + ", ".join("%s %d" % kv for kv in s.errors.items())) if s.errors else ""))
    bad = [v for v in integrity if v != "ok"]
    print("cache file after each kill and at the end: %s" % ("ok" if not bad else "; ".join(bad)))
    print("rows left at the end: %d" % len(final_rows))

    if samples:
        peak = max(s[2] for s in samples), max(s[3] for s in samples), max(s[4] for s in samples)
        print("service samples %d; peak rss %d kB, descriptors %d, threads %d" % ((len(samples),) + peak))
    with open(os.path.join(data_dir, "samples.csv"), "w") as f:
        f.write("run,seconds_since_ready,rss_kb,descriptors,threads\n")
        for sample in samples:
            f.write(",".join("" if v is None else ("%.1f" % v if isinstance(v, float) else str(v))
                             for v in sample) + "\n")
    g = growth(samples, opts.warmup)
    worst = None
    for run, span, rss, fds, threads, slope in g:
        rate = " (%+.0f kB/h)" % slope if span >= SLOPE_SPAN else ""
        print("  run %d, %4.0f s after warm-up: rss %+6d kB%s, descriptors %+d, threads %+d"
              % (run, span, rss, rate, fds, threads))
        worst = (max(worst[0], rss), max(worst[1], fds), max(worst[2], threads)) if worst else (rss, fds, threads)
    if worst:
        print("growth after warm-up, worst run: rss %+d kB, descriptors %+d, threads %+d" % worst)

    failures = []
    counted = [k for k in lost if not (opts.tolerate_kill_window and k in window_lost)
               and not (opts.tolerate_release_window and k in before_release)]
    if counted:
        failures.append("%d acknowledged frames not delivered" % len(counted))
    if bad:
        failures.append("cache file: " + "; ".join(bad))
    if worst:
        if worst[0] > opts.max_rss_growth_mb * 1024:
            failures.append("rss grew %d kB (bound %.0f MB)" % (worst[0], opts.max_rss_growth_mb))
        if worst[1] > opts.max_fd_growth:
            failures.append("descriptors grew %d (bound %d)" % (worst[1], opts.max_fd_growth))
        if worst[2] > opts.max_thread_growth:
            failures.append("threads grew %d (bound %d)" % (worst[2], opts.max_thread_growth))
    if rc != 0:
        failures.append("the service stopped with %s" % rc)
    for name, end_status in sorted(sim_ends.items()):
        if end_status != 0:
            failures.append("k2sim of %s ended with %s (its output: %s.k2sim)" % (name, end_status, name))
    if not acked:
        failures.append("no frame was acknowledged")
    for f in failures:
        print("FAIL: " + f)
    if not failures:
        print("PASS")
    return 1 if failures else 0


if __name__ == "__main__":
    main()
