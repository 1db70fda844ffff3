"""Broadcast discovery on a site network: a line made with the 11-parameter
"AddLine", a broadcast interval and auto-add on. Its broadcast ID request
reaches both LANs; a device that only answers it (first LAN) and one that
asks for the line's ID (second LAN) are added, every subscriber hears of
each (state 2), and a client locks them and they connect. The broadcast
also comes back to the line itself (its device port is its own port), and
the line ignores it."""


import k2it
import sitenet

ANSWERS, ASKS = "0000000000C1", "0000000000D1"
PORT = 40000  # the line's and the devices' port: the line hears its own broadcast

with sitenet.scenario() as (site, service):
    server, api = k2it.CallbackServer(), k2it.Api()
    watcher_server, watcher = k2it.CallbackServer(), k2it.Api()
    cert = api.AddMessageSubscriber(server.port, "Owner", "Data", "State")
    cert_w = watcher.AddMessageSubscriber(watcher_server.port, "Watcher", "Data", "State")
    # The answering device listens on every address of its LAN, as a
    # device must to hear a broadcast; the asking one on its own.
    sitenet.LanSim(site, 1, sitenet.host(1, 1), PORT, ANSWERS, PORT, "--passive", local="0.0.0.0")
    sitenet.LanSim(site, 2, sitenet.host(2, 1), PORT, ASKS, PORT)
    # port, auto-add, fixed device port, device port, broadcast every 1 s,
    # ID requests every 2 s, not through the bindings, answer 2000 ms, link 30 s
    line = api.AddLine(cert, "ETHERNET", PORT, True, False, PORT, 1, 2, False, 20, 30)

    site.sims[0].wait_for("id-request-received", ANSWERS)
    for server_ in (server, watcher_server):
        server_.wait_for(["State", 2, line, ANSWERS, sitenet.host(1, 2), PORT])
        server_.wait_for(["State", 2, line, ASKS, sitenet.host(2, 2), PORT])
    # The broadcast went out again and again; the line took none of its
    # own requests for a device.
    site.sims[0].wait_for("id-request-received", ANSWERS, count=3)
    macs = sorted(d["MAC"] for d in api.Devices(cert, line))
    assert macs == [ANSWERS, ASKS], macs

    for sim, mac in zip(site.sims, (ANSWERS, ASKS)):
        api.DeviceLock(cert, mac, True, True)
        watcher_server.wait_for(["State", 6, line, mac])
        sim.wait_for("connected", mac)
        k2it.wait_until(lambda: api.Connected(cert, mac), mac + " connected")
        sim.command(mac + " data 0102")
        server.wait_for(["Data", mac, "030102"])
        api.SendData(cert, mac, "0A1B")
        sim.wait_for("data", mac, "0A1B")
    assert watcher_server.find(["Data"]) == [], watcher_server.calls
k2it.done()
