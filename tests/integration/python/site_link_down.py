"""A LAN link of the site computer goes down for longer than the devices'
connect time-out and comes back. The devices are reported lost (state 0)
and reconnect by themselves (state 1). Data the owner sent while the line
had not yet noticed is delivered after the reconnection; data for a device
known to be lost is refused with a fault. The other LAN is not disturbed."""

import time

import k2it
import sitenet

AWAY, STAYS = "0000000000F1", "0000000000F2"
LINE_PORT, DEVICE_PORT = 40000, 41000
CONNECT_TIMEOUT_S = 4

with sitenet.scenario() as (site, service):
    sims = {}
    server, api = k2it.CallbackServer(), k2it.Api()
    cert = api.AddMessageSubscriber(server.port, "Owner", "Data", "State")
    line = api.AddLine(cert, "ETHERNET", LINE_PORT, False, False, DEVICE_PORT)
    for lan, mac in ((1, AWAY), (2, STAYS)):
        sims[mac] = sitenet.LanSim(site, lan, sitenet.host(lan, 1), LINE_PORT, mac, DEVICE_PORT,
                                   "--status-every", "1000")
        api.AddDevice(cert, line, mac, False, False, True, sitenet.host(lan, 2), DEVICE_PORT, True, True)
        api.ConnectTimeOut(cert, mac, CONNECT_TIMEOUT_S)
    for mac in (AWAY, STAYS):
        server.wait_for(["State", 1, line, mac])

    site.link(1, False)
    down = time.monotonic()
    api.SendData(cert, AWAY, "0A01")  # the line has not noticed yet
    server.wait_for(["State", 0, line, AWAY], timeout=CONNECT_TIMEOUT_S + 20)
    noticed = time.monotonic() - down
    assert noticed > CONNECT_TIMEOUT_S - 1, noticed
    k2it.expect_fault(lambda: api.SendData(cert, AWAY, "0A02"), 1, "Device not coonected")
    assert api.Connected(cert, AWAY) is False

    # The other LAN goes on meanwhile.
    sims[STAYS].command(STAYS + " data 0102")
    server.wait_for(["Data", STAYS, "030102"])
    assert server.find(["State", 0, line, STAYS]) == []

    time.sleep(2)
    site.link(1, True)
    site.wait_link_up(1)
    server.wait_for(["State", 1, line, AWAY], count=2, timeout=60)
    print("lost after %.1f s, back %.1f s after the link came up"
          % (noticed, time.monotonic() - down - noticed - 2))
    sims[AWAY].wait_for("data", AWAY, "0A01")
    assert sims[AWAY].seen("data", AWAY, "0A02") == 0

    sims[AWAY].command(AWAY + " data 0103")
    server.wait_for(["Data", AWAY, "030103"])
    api.SendData(cert, AWAY, "0A03")
    sims[AWAY].wait_for("data", AWAY, "0A03")
k2it.done()
