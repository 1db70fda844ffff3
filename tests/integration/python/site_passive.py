"""One Ethernet line on a site computer with two LANs: a passive device on
the first LAN (it answers ID requests but never asks first) added by a
client with its host, port and key, and a device on the second LAN that
asks for the line's ID. Both connect (ID exchange, key exchange, state 1 to
the owner) and data flows both ways with each, at once."""


import k2it
import sitenet

KEY = "00112233445566778899AABBCCDDEEFF"
PASSIVE, ACTIVE = "0000000000A1", "0000000000B1"
LINE_PORT, DEVICE_PORT = 40000, 41000

with sitenet.scenario() as (site, service):
    server, api = k2it.CallbackServer(), k2it.Api()
    cert = api.AddMessageSubscriber(server.port, "Owner", "Data", "State")
    line = api.AddLine(cert, "ETHERNET", LINE_PORT, False, False, DEVICE_PORT)
    sitenet.LanSim(site, 1, sitenet.host(1, 1), LINE_PORT, PASSIVE, DEVICE_PORT,
                               "--passive", "--key", KEY)
    sitenet.LanSim(site, 2, sitenet.host(2, 1), LINE_PORT, ACTIVE, DEVICE_PORT, "--key", KEY)
    for lan, mac in ((1, PASSIVE), (2, ACTIVE)):
        # MAC, GetEvent, GetCmd, PrimaryID, Host, Port, PrimaryIP, PrimaryPort, MasterKey
        api.AddDevice(cert, line, mac, False, False, True, sitenet.host(lan, 2), DEVICE_PORT, True, True, KEY)

    for sim, mac in zip(site.sims, (PASSIVE, ACTIVE)):
        server.wait_for(["State", 1, line, mac])
        sim.wait_for("connected", mac)
        assert api.Connected(cert, mac) is True
    assert site.sims[0].seen("id-request-sent") == 0, "the passive device asked"
    assert site.sims[0].seen("id-request-received", PASSIVE) >= 1

    # Data both ways with both devices, the two LANs at once.
    for sim, mac in zip(site.sims, (PASSIVE, ACTIVE)):
        sim.command(mac + " data 0102")
        api.SendData(cert, mac, "0A1B")
    for sim, mac in zip(site.sims, (PASSIVE, ACTIVE)):
        server.wait_for(["Data", mac, "030102"])
        sim.wait_for("data", mac, "0A1B")

    # The devices as the line knows them: where each was added.
    devices = {d["MAC"]: d for d in api.Devices(cert, line)}
    assert devices[PASSIVE]["Host"] == sitenet.host(1, 2), devices
    assert devices[ACTIVE]["Host"] == sitenet.host(2, 2), devices
k2it.done()
