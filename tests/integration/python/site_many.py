"""200 devices on one Ethernet line over a LAN: half wait to be asked, half
ask for the line's ID; a client adds them all and every one connects."""

import time

import k2it
import sitenet

COUNT = 100  # per kind
LINE_PORT = 40000
KINDS = (("0000000A0000", 41000, ("--passive",)), ("0000000B0000", 42000, ()))

with sitenet.scenario(lans=1) as (site, service):
    server, api = k2it.CallbackServer(), k2it.Api()
    cert = api.AddMessageSubscriber(server.port, "Owner", "Data", "State")
    line = api.AddLine(cert, "ETHERNET", LINE_PORT, False, False, 41000)
    start = time.monotonic()
    for first, base, extra in KINDS:
        sitenet.LanSim(site, 1, sitenet.host(1, 1), LINE_PORT, first, base, "--quiet", *extra, devices=COUNT)
        for n in range(COUNT):
            mac = "%012X" % (int(first, 16) + n)
            api.AddDevice(cert, line, mac, False, False, True, sitenet.host(1, 2), base + n, True, True)

    def connected():
        return {c[3] for c in server.find(["State", 1, line])}
    k2it.wait_until(lambda: len(connected()) == 2 * COUNT, "every device connected", timeout=240)
    took = time.monotonic() - start
    assert all(api.Connected(cert, mac) for mac in connected())
    print("%d devices connected in %.1f s" % (len(connected()), took))
k2it.done()
