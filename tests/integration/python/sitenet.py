"""A site network on one computer, for the whole-service tests that need
more than loopback: a "site computer" network namespace with loopback and
one veth link per LAN (10.77.N.1/24 on its side), and one namespace per LAN
at the other end of its link (10.77.N.2/24, more addresses on request).
Nothing outside these namespaces is touched, and they are removed when the
Site is closed, also when the scenario fails; the test that runs a
scenario removes what a killed one left (see remove_leftovers).

The scenario itself moves into the site computer's namespace (enter), so
its API client, its callback servers and the service it starts all live
there, on the site computer's loopback; k2sim runs in a LAN namespace.

Needs root and iproute2. The namespace names begin with K2_SITE_PREFIX."""

import contextlib
import ctypes
import os
import signal
import subprocess
import tempfile
import time

import k2it

CLONE_NEWNET = 0x40000000
SUBNET = "10.77"


def _ip(*args, check=True):
    run = subprocess.run(["ip"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check and run.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), run.stdout.strip()))
    return run


def prefix():
    return os.environ.get("K2_SITE_PREFIX") or "k2s%d" % os.getpid()


def namespaces(with_prefix):
    run = _ip("netns", "list", check=False)
    names = [line.split()[0] for line in run.stdout.splitlines() if line.strip()]
    return [n for n in names if n.startswith(with_prefix + "-")]


def remove_namespace(name):
    """Ends every process in the namespace, then removes it."""
    for _ in range(50):
        # A scenario that entered the namespace removes it on its way out.
        pids = [p for p in _ip("netns", "pids", name, check=False).stdout.split() if p != str(os.getpid())]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        time.sleep(0.1)
    _ip("netns", "del", name, check=False)


def remove_leftovers(with_prefix):
    for name in namespaces(with_prefix):
        remove_namespace(name)


def _terminated(*_):
    raise SystemExit("terminated")


def host(lan, n):
    """Address n of LAN lan: 1 is the site computer's side."""
    return "%s.%d.%d" % (SUBNET, lan, n)


class Site:
    """The site computer and its LANs. Use as a context manager."""

    def __init__(self, lans=2):
        self.prefix = prefix()
        self.computer = self.prefix + "-site"
        self.lans = {n: "%s-lan%d" % (self.prefix, n) for n in range(1, lans + 1)}
        self.sims = []  # the LanSims made on the site, stopped by scenario()

    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        # A stop by `timeout` must still remove the namespaces.
        signal.signal(signal.SIGTERM, _terminated)
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _build(self):
        _ip("netns", "add", self.computer)
        _ip("-n", self.computer, "link", "set", "lo", "up")
        for n, lan in self.lans.items():
            _ip("netns", "add", lan)
            _ip("-n", lan, "link", "set", "lo", "up")
            _ip("-n", self.computer, "link", "add", "lan%d" % n, "type", "veth", "peer", "name", "eth0",
                "netns", lan)
            _ip("-n", self.computer, "addr", "add", host(n, 1) + "/24", "dev", "lan%d" % n)
            _ip("-n", lan, "addr", "add", host(n, 2) + "/24", "dev", "eth0")
            _ip("-n", lan, "link", "set", "eth0", "up")
            _ip("-n", self.computer, "link", "set", "lan%d" % n, "up")

    def close(self):
        for name in [self.computer] + list(self.lans.values()):
            remove_namespace(name)

    def enter(self):
        """Moves this process's main thread into the site computer's
        namespace; threads and processes started afterwards are there too.
        Call it before any thread is started."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open("/run/netns/" + self.computer, os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns " + self.computer)
        finally:
            os.close(fd)

    def add_address(self, lan, n):
        _ip("-n", self.lans[lan], "addr", "add", host(lan, n) + "/24", "dev", "eth0")

    def link(self, lan, up):
        """Takes the site computer's link to a LAN down or up again."""
        _ip("-n", self.computer, "link", "set", "lan%d" % lan, "up" if up else "down")

    def wait_link_up(self, lan, timeout=k2it.DEADLINE):
        """veth links carry traffic only once both ends are up and the
        carrier is seen; waits for that."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            out = _ip("-n", self.computer, "-o", "link", "show", "lan%d" % lan).stdout
            if "LOWER_UP" in out:
                return
            time.sleep(0.05)
        raise AssertionError("link lan%d never came up" % lan)


class Service:
    """kavor2srv run by the scenario (inside the site computer's namespace),
    plain bodies, on a data directory of its own."""

    def __init__(self, datadir, *options):
        self.port = k2it.free_tcp_port()
        self.eventlog = os.path.join(datadir, "events.log")
        args = [os.environ["K2_SERVICE"], "/port=%d" % self.port, "/noncrypt", "/datadir=" + datadir,
                "/eventlog=" + self.eventlog] + list(options)
        env = dict(os.environ, KAVOR2_SYSCONFDIR=os.path.join(datadir, "etc"))
        env.pop("NOTIFY_SOCKET", None)
        self.output = open(os.path.join(datadir, "service.out"), "w+", errors="replace")
        self.proc = subprocess.Popen(args, stdout=self.output, stderr=subprocess.STDOUT, env=env)
        os.environ["K2_SERVICE_PORT"] = str(self.port)
        os.environ["K2_CRYPT"] = "0"
        k2it.wait_until(self._listening, "the service listening", timeout=60)

    def _listening(self):
        if self.proc.poll() is not None:
            self.output.seek(0)
            raise AssertionError("the service ended: %r" % self.output.read())
        try:
            with k2it.socket.create_connection((k2it.HOST, self.port), timeout=1):
                return True
        except OSError:
            return False

    def events(self):
        try:
            with open(self.eventlog, encoding="cp1251") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        """Stops the service; raises when it did not end cleanly or a
        sanitizer build reported a fault."""
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.output.seek(0)
        output = self.output.read()
        self.output.close()
        for report in ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                       "runtime error:"):
            if report in output:
                raise AssertionError("the service reported a fault:\n" + output)
        if self.proc.returncode != 0:
            raise AssertionError("the service ended with %s:\n%s" % (self.proc.returncode, output))


class LanSim(k2it.SimProcess):
    """k2sim in a LAN's namespace playing `devices` devices from first_id."""

    def __init__(self, site, lan, service_host, line_port, first_id, base_port, *extra, devices=1, local=None):
        super().__init__(["ip", "netns", "exec", site.lans[lan], os.environ["K2SIM"],
                          "--service", "%s:%d" % (service_host, line_port), "--local", local or host(lan, 2),
                          "--first-id", first_id, "--devices", str(devices), "--base-port", str(base_port),
                          "--id-every", "200", "--commands", "--duration", "280"] + list(extra))
        site.sims.append(self)

    def wait_for(self, event, device=None, data=None, count=1, timeout=k2it.DEADLINE):
        self.wait_events(event, device, data, count, timeout)

    def seen(self, event, device=None, data=None):
        return self.count(event, device, data)


@contextlib.contextmanager
def scenario(lans=2, *options):
    """The whole frame of a scenario: ends it with "skip: why" where no
    namespaces can be made, builds the site, moves into the site computer's
    namespace and starts the service there with a data directory of its own.
    Gives (site, service); on the way out stops the LanSims made on the site,
    then the service (raising on an unclean stop), then removes the site."""
    skip_unless_possible()
    with Site(lans) as site, tempfile.TemporaryDirectory() as datadir:
        site.enter()
        service = Service(datadir, *options)
        try:
            yield site, service
        finally:
            for sim in site.sims:
                sim.stop()
            service.stop()


def possible():
    """Whether network namespaces can be made here (root, iproute2)."""
    if os.geteuid() != 0:
        return False
    probe = prefix() + "-probe"
    try:
        if _ip("netns", "add", probe, check=False).returncode != 0:
            return False
    except FileNotFoundError:
        return False
    _ip("netns", "del", probe, check=False)
    return True


def skip_unless_possible():
    """Prints "skip: why" and ends the scenario when no namespaces can be
    made here."""
    if not possible():
        print("skip: network namespaces cannot be made here (root and iproute2 needed)")
        raise SystemExit(0)
