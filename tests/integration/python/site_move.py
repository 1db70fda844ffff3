"""A device that changes its address on the LAN (a new lease, a replaced
unit keeping its ID): the line follows it when the device was added with
PrimaryIP off, and keeps sending to the address it was given when PrimaryIP
is on."""

import time

import k2it
import sitenet

FOLLOWED, PINNED = "0000000000E1", "0000000000E2"
LINE_PORT, DEVICE_PORT = 40000, 41000
OLD, NEW = sitenet.host(1, 2), sitenet.host(1, 3)

with sitenet.scenario(lans=1) as (site, service):
    server, api = k2it.CallbackServer(), k2it.Api()
    cert = api.AddMessageSubscriber(server.port, "Owner", "Data", "State")
    line = api.AddLine(cert, "ETHERNET", LINE_PORT, False, False, DEVICE_PORT)
    sim = sitenet.LanSim(site, 1, sitenet.host(1, 1), LINE_PORT, FOLLOWED, DEVICE_PORT, "--status-every", "1000",
                         devices=2)
    # MAC, GetEvent, GetCmd, PrimaryID, Host, Port, PrimaryIP, PrimaryPort
    api.AddDevice(cert, line, FOLLOWED, False, False, True, OLD, DEVICE_PORT, False, True)
    api.AddDevice(cert, line, PINNED, False, False, True, OLD, DEVICE_PORT + 1, True, True)
    for mac in (FOLLOWED, PINNED):
        server.wait_for(["State", 1, line, mac])

    site.add_address(1, 3)
    sim.command("move " + NEW)
    sim.wait_for("moved", FOLLOWED)
    sim.wait_for("moved", PINNED)
    for mac in (FOLLOWED, PINNED):
        sim.command(mac + " data 0102")
        server.wait_for(["Data", mac, "030102"])  # both still heard: the line takes any sender

    k2it.wait_until(lambda: api.Host(cert, FOLLOWED) == NEW, "the line following the device")
    assert api.Host(cert, PINNED) == OLD, api.Host(cert, PINNED)
    for mac in (PINNED, FOLLOWED):
        api.SendData(cert, mac, "0A1B")
    sim.wait_for("data", FOLLOWED, "0A1B")
    # The pinned device's data goes to the old address, resends too.
    time.sleep(5)
    assert sim.seen("data", PINNED, "0A1B") == 0, "the pinned device was followed"
    assert api.Host(cert, PINNED) == OLD
k2it.done()
