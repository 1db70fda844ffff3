/*
 * Exercises the device registry TDevices against fake lines, a recording event sink and a fixed
 * clock. It covers which Ethernet and serial adds the registry accepts, and the message it gives
 * when it refuses the rest. It also covers how device fields are filled from the call and the
 * line, how serial short addresses are chosen, and the registry's lookups and deletions. Every
 * test builds on RegistryFixture, which registers two Ethernet lines and one serial line before
 * anything is added. The last three tests use several threads to check that a deleted device stays
 * alive for a thread still holding it, and that racing adds admit each ID once.
 */
#include "device/devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "device/fixed_keys.h"
#include "device_fakes.h"
#include "platform/errors.h"
#include "test_bytes.h"

namespace kavor2::device {
namespace {

using test::HexArray;

constexpr std::int32_t kEthernetLine = 0;
constexpr std::int32_t kOtherEthernetLine = 1;
constexpr std::int32_t kSerialLine = 2;
// Never registered in the fixture, so adds naming it are refused with NoSuchLineText.
constexpr std::int32_t kMissingLine = 99;

const DeviceId kIdA = HexArray<6>("01 02 03 04 05 06");
const DeviceId kIdB = HexArray<6>("0A 0B 0C 0D 0E 0F");
const DeviceKey kKey = HexArray<16>("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");

// The registry is built from the lines and events, so they are declared before it. The three lines
// are added in the constructor body, after the registry exists and before any test adds a device.
struct RegistryFixture {
  RegistryFixture() {
    lines.Add(kEthernetLine, true);
    lines.Add(kOtherEthernetLine, true);
    lines.Add(kSerialLine, false);
  }

  std::shared_ptr<TDevice> Ethernet(std::int32_t line, const DeviceId& id, bool primary_id, std::string host,
                                    bool primary_ip, std::int32_t port = 4001) {
    // Always adds as a client device (fourth argument true) with no local address, so callers
    // choose only the ID, host, port and the two Primary flags.
    return devices.AddEthernetDevice(line, id, "", true, primary_ip, port, host, primary_id, kKey);
  }
  std::shared_ptr<TDevice> Serial(const DeviceId& id, std::int32_t address, bool by_client = true) {
    // Every serial add goes to kSerialLine. Address 0, or by_client false, asks the registry to
    // choose the short address.
    return devices.AddSerialDevice(kSerialLine, id, address, by_client, kKey);
  }
  // Serial IDs that differ in their last byte.
  static DeviceId SerialId(int n) {
    // Starts from kIdA and overwrites its first two bytes with n's low and next byte. For example,
    // n=500 gives F4 01 03 04 05 06, and distinct n up to 65535 give distinct IDs.
    DeviceId id = kIdA;
    id[0] = static_cast<std::uint8_t>(n);
    id[1] = static_cast<std::uint8_t>(n >> 8);
    return id;
  }

  test::FakeLines lines;
  test::RecordingEvents events;
  TDevices devices{lines, &events, test::FixedClock()};
};

// Lets TEST_F reach the fixture members directly. The table test below still makes a fresh
// RegistryFixture per case, so no case sees another case's devices.
class Registry : public ::testing::Test, public RegistryFixture {};

// Each case runs its earlier adds (which must succeed), then the add under
// test: its message, or empty for a success.
struct AddCase {
  const char* name;
  std::function<void(RegistryFixture&)> before;
  std::function<void(RegistryFixture&)> add;
  // A function rather than a string, so the message texts are produced when each case is checked.
  // The ok lambda returns empty, which means no exception is expected.
  std::function<std::string()> message;
};

TEST_F(Registry, AddCallsAndTheirMessages) {
  const auto none = [](RegistryFixture&) {};
  const auto ok = [] { return std::string(); };
  const std::vector<AddCase> cases = {
      {"ethernet: no such line", none,
       [](RegistryFixture& r) { r.Ethernet(kMissingLine, NoId, true, "", false); }, NoSuchLineText},
      {"ethernet: no ID but PrimaryID", none,
       [](RegistryFixture& r) { r.Ethernet(kEthernetLine, NoId, true, "10.0.0.5", true); }, NoIdAndIpText},
      {"ethernet: no host and not PrimaryIP", none,
       [](RegistryFixture& r) { r.Ethernet(kEthernetLine, kIdA, true, "", false); }, NoIdAndIpText},
      {"ethernet: neither ID nor host", none,
       [](RegistryFixture& r) { r.Ethernet(kEthernetLine, NoId, false, "", true); }, NoIdAndIpText},
      {"ethernet: host only", none,
       [](RegistryFixture& r) { r.Ethernet(kEthernetLine, NoId, false, "10.0.0.5", false); }, ok},
      {"ethernet: ID only", none, [](RegistryFixture& r) { r.Ethernet(kEthernetLine, kIdA, true, "", true); }, ok},
      {"ethernet: same ID on the same line",
       [](RegistryFixture& r) { r.Ethernet(kEthernetLine, kIdA, true, "10.0.0.5", true); },
       [](RegistryFixture& r) { r.Ethernet(kEthernetLine, kIdA, false, "10.0.0.6", true); }, DuplicateIdText},
      {"ethernet: same ID on another line",
       [](RegistryFixture& r) { r.Ethernet(kEthernetLine, kIdA, true, "10.0.0.5", true); },
       [](RegistryFixture& r) { r.Ethernet(kOtherEthernetLine, kIdA, true, "10.0.0.5", true); }, ok},
      {"ethernet: two devices without ID",
       [](RegistryFixture& r) { r.Ethernet(kEthernetLine, NoId, false, "10.0.0.5", false); },
       [](RegistryFixture& r) { r.Ethernet(kEthernetLine, NoId, false, "10.0.0.6", false); }, ok},
      {"serial: no such line", none,
       [](RegistryFixture& r) { r.devices.AddSerialDevice(kMissingLine, kIdA, 0, true, kKey); }, NoSuchLineText},
      {"serial: same ID", [](RegistryFixture& r) { r.Serial(kIdA, 0); }, [](RegistryFixture& r) { r.Serial(kIdA, 0); },
       DuplicateIdText},
      {"serial: second device without ID", [](RegistryFixture& r) { r.Serial(NoId, 0); },
       [](RegistryFixture& r) { r.Serial(NoId, 0); }, DuplicateIdText},
      {"serial: ID known on an Ethernet line only",
       [](RegistryFixture& r) { r.Ethernet(kEthernetLine, kIdA, true, "", true); }, [](RegistryFixture& r) { r.Serial(kIdA, 0); },
       ok},
      {"serial: address taken",
       [](RegistryFixture& r) {
         // Addresses 1 and 2 are taken first, so asking for 2 again is refused even though the ID
         // is new.
         r.Serial(SerialId(1), 1);
         r.Serial(SerialId(2), 2);
       },
       [](RegistryFixture& r) { r.Serial(SerialId(3), 2); }, ShortAddrTakenText},
      {"serial: line thread on a full line",
       [](RegistryFixture& r) {
         // Takes every address from 1 to MaxShortAddress. A line-thread add (by_client false) then
         // has none left and is refused, while the same add from a client in the next case
         // succeeds.
         for (int n = 1; n <= MaxShortAddress; ++n) r.Serial(SerialId(n), n);
       },
       [](RegistryFixture& r) { r.Serial(SerialId(500), 0, false); }, ShortAddrTakenText},
      {"serial: client on a full line",
       [](RegistryFixture& r) {
         for (int n = 1; n <= MaxShortAddress; ++n) r.Serial(SerialId(n), n);
       },
       [](RegistryFixture& r) { r.Serial(SerialId(500), 0); }, ok},
  };

  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryFixture r;
    c.before(r);
    // Counted after the setup adds, so the check below measures only the add under test.
    const std::size_t count = r.devices.Count();
    std::string got;
    try {
      // Only EDeviceRegistryError is caught; any other exception escapes and fails the test.
      c.add(r);
    } catch (const EDeviceRegistryError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.message());
    // A refused add leaves the registry as it was.
    EXPECT_EQ(r.devices.Count(), count + (got.empty() ? 1 : 0));
  }
}

TEST_F(Registry, MessagesAreWindows1251) {
  // "Линия" in Windows-1251.
  EXPECT_EQ(NoSuchLineText().substr(0, 5), "\xCB\xE8\xED\xE8\xFF");
  // Compares raw byte values, so the check does not depend on how this source file is encoded.
  EXPECT_EQ(ShortAddrTakenText(), "\xCA\xEE\xF0\xEE\xF2\xEA\xE8\xE9 \xE0\xE4\xF0\xE5\xF1 \xF3\xE6\xE5 "
                                  "\xE7\xE0\xED\xFF\xF2 \xED\xE0 \xEB\xE8\xED\xE8\xE8");
}

TEST_F(Registry, EthernetDeviceTakesTheLineAndCallValues) {
  // The line's answer_time_out becomes the device's CommandTimeOut, which is checked below.
  lines.Add(5, true)->answer_time_out = 1234;
  // Called directly to pass a local address and by_client false, which the Ethernet helper never
  // does.
  const auto device = devices.AddEthernetDevice(5, kIdA, "192.168.7.1", false, true, 4005, "10.0.0.9", true, kKey);
  EXPECT_EQ(device->LineID, 5);
  EXPECT_TRUE(IdEquals(device->Id(), kIdA));
  EXPECT_TRUE(IdEquals(device->PrevId(), DeviceId{}));
  EXPECT_EQ(device->Host(), "10.0.0.9");
  EXPECT_EQ(device->Port, 4005);
  EXPECT_EQ(device->LocalAddress(), "192.168.7.1");
  EXPECT_TRUE(device->PrimaryIP);
  EXPECT_TRUE(device->PrimaryID);
  EXPECT_FALSE(device->AddedByClient);
  EXPECT_TRUE(device->SenderOnWire);
  EXPECT_TRUE(device->ReceiverOnWire);
  EXPECT_EQ(device->CommandTimeOut, 1234);
  EXPECT_EQ(device->ConnectTimeOut, 25);
  EXPECT_EQ(device->KeyExchangeTimeOut, 2);
  EXPECT_EQ(device->MasterKeyText(), "00112233445566778899AABBCCDDEEFF");
  EXPECT_FALSE(device->Enabled);
  // The line's OwnId reversed, as the header sends it.
  EXPECT_TRUE(IdEquals(device->LineAddress(), HexArray<6>("40 00 80 3C 4D 5E")));

  // Without a host the device follows the sender's address; without an ID it
  // adopts the ID it is sent.
  const auto id_only = Ethernet(kEthernetLine, kIdB, true, "", true, 4009);
  // The host is empty, so PrimaryIP is stored false even though true was passed, and the requested
  // port 4009 becomes 0.
  EXPECT_FALSE(id_only->PrimaryIP);
  EXPECT_EQ(id_only->Host(), "");
  EXPECT_EQ(id_only->Port, 0);
  // Passing NoId stores PrimaryID false and leaves the ID empty. LocalAddress is empty because the
  // helper passes no local address.
  const auto host_only = Ethernet(kEthernetLine, NoId, false, "10.0.0.5", false);
  EXPECT_FALSE(host_only->PrimaryID);
  EXPECT_TRUE(IdEquals(host_only->Id(), NoId));
  EXPECT_EQ(host_only->LocalAddress(), "");
}

// With 1, 2 and 4 taken, asking for 0 gets the lowest free address, 3. The later automatic choices
// then get 5, 6, 7 and 8 in turn.
TEST_F(Registry, SerialShortAddressAllocation) {
  Serial(SerialId(1), 1);
  Serial(SerialId(2), 2);
  Serial(SerialId(4), 4);
  EXPECT_EQ(Serial(SerialId(3), 0)->ShortAddr, 3);
  // Address 2 is already held, so an explicit request for it throws instead of falling back to a
  // free one.
  EXPECT_THROW(Serial(SerialId(9), 2), EDeviceRegistryError);
  // The line stays usable after a refusal.
  EXPECT_EQ(Serial(SerialId(9), 0)->ShortAddr, 5);
  // A free address inside the range is granted as asked.
  EXPECT_EQ(Serial(SerialId(10), 77)->ShortAddr, 77);
  // A line thread's address is always the registry's choice.
  EXPECT_EQ(Serial(SerialId(11), 90, false)->ShortAddr, 6);
  // Addresses outside the bus range are chosen like 0.
  EXPECT_EQ(Serial(SerialId(12), 200)->ShortAddr, 7);
  EXPECT_EQ(Serial(SerialId(13), -1)->ShortAddr, 8);

  // After this add, 1 through 9 and 77 are taken. FreeShortAddr returns 9 only because the
  // device's own address is left out of the count.
  const auto device = Serial(SerialId(14), 0);
  EXPECT_FALSE(device->SenderOnWire);
  EXPECT_FALSE(device->ReceiverOnWire);
  // Address use is per line: 9 is held on the serial line only.
  EXPECT_TRUE(devices.ShortAddrUsed(kSerialLine, 9));
  EXPECT_FALSE(devices.ShortAddrUsed(kEthernetLine, 9));
  // The device's own address does not count against it.
  EXPECT_EQ(devices.FreeShortAddr(*device), 9);
}

TEST_F(Registry, FullSerialLineGivesClientDevicesNoAddress) {
  // Each add asks for 0 and gets the next address in order, so the last device added holds
  // MaxShortAddress.
  for (int n = 1; n <= MaxShortAddress; ++n) Serial(SerialId(n), 0);
  EXPECT_EQ(devices.Item(MaxShortAddress - 1)->ShortAddr, MaxShortAddress);
  // A client add on the full line is still accepted, with kNoShortAddr; the line-thread add after
  // it is refused.
  EXPECT_EQ(Serial(SerialId(1000), 0)->ShortAddr, kNoShortAddr);
  EXPECT_THROW(Serial(SerialId(1001), 0, false), EDeviceRegistryError);
}

TEST_F(Registry, IdTextsForAdds) {
  // The text is the ID's bytes in reverse order: "060504030201" reads back as kIdA, 01 02 03 04 05
  // 06. Lower-case hex is accepted, and 14 digits, one byte too many, throw RangeError.
  EXPECT_TRUE(IdEquals(DeviceIdFromText(""), NoId));
  EXPECT_TRUE(IdEquals(DeviceIdFromText("060504030201"), kIdA));
  EXPECT_TRUE(IdEquals(DeviceIdFromText("0605040302ab"), HexArray<6>("AB 02 03 04 05 06")));
  EXPECT_THROW(DeviceIdFromText("06050403020100"), platform::RangeError);
}

TEST_F(Registry, Lookups) {
  // a and b share an ID and host but differ in line and port. c's ID reads as 0000000000AB in text
  // form.
  const auto a = Ethernet(kEthernetLine, kIdA, true, "10.0.0.5", true, 4001);
  const auto b = Ethernet(kOtherEthernetLine, kIdA, true, "10.0.0.5", true, 4002);
  const auto c = Ethernet(kEthernetLine, HexArray<6>("AB 00 00 00 00 00"), true, "", true);

  EXPECT_EQ(devices.FindDeviceOnLine(kOtherEthernetLine, kIdA), b);
  EXPECT_EQ(devices.FindDeviceOnLine(kSerialLine, kIdA), nullptr);
  // Two devices carry kIdA, and the text lookup returns a.
  EXPECT_EQ(devices.FindDeviceByIdText("060504030201"), a);
  EXPECT_EQ(devices.FindDeviceByIdText("0000000000AB"), c);
  // Unlike DeviceIdFromText, the text lookup does not match lower-case hex.
  EXPECT_EQ(devices.FindDeviceByIdText("0000000000ab"), nullptr);
  // Host and port together pick b; the same host with an unused port finds nothing.
  EXPECT_EQ(devices.FindDeviceByAddress("10.0.0.5", 4002), b);
  EXPECT_EQ(devices.FindDeviceByAddress("10.0.0.5", 4003), nullptr);
  // a and c are on kEthernetLine and b is elsewhere. Index 3 is past the three devices, so Item
  // gives nullptr.
  EXPECT_EQ(devices.CountOnLine(kEthernetLine), 2u);
  EXPECT_EQ(devices.Item(3), nullptr);
}

TEST_F(Registry, DeleteDevice) {
  const auto a = Ethernet(kEthernetLine, kIdA, true, "", true);
  const auto b = Ethernet(kEthernetLine, kIdB, true, "", true);
  // Deletes by index, and index 0 is a.
  devices.DeleteDevice(0);
  EXPECT_EQ(devices.Items(), (std::vector<std::shared_ptr<TDevice>>{b}));
  // Deleting again, or past the end, does nothing.
  devices.DeleteDevice(a);
  devices.DeleteDevice(5);
  EXPECT_EQ(devices.Count(), 1u);

  // A device whose line is gone stays.
  lines.Remove(kEthernetLine);
  devices.DeleteDevice(b);
  EXPECT_EQ(devices.Count(), 1u);
}

TEST_F(Registry, DeleteLineDevicesLeavesOtherLines) {
  const auto line = lines.Add(7, true);
  const auto a = devices.AddEthernetDevice(7, kIdA, "", true, true, 0, "", true, kKey);
  const auto b = devices.AddEthernetDevice(7, kIdB, "", true, true, 0, "", true, kKey);
  const auto other = Ethernet(kEthernetLine, kIdA, true, "", true);
  a->SetEnabled(true);
  test::SetConnected(*a, true);
  devices.DeleteLineDevices(*line);
  EXPECT_EQ(devices.Items(), (std::vector<std::shared_ptr<TDevice>>{other}));
  EXPECT_FALSE(a->Enabled);
  EXPECT_FALSE(a->Connected());
  ASSERT_EQ(events.States().size(), 1u);
  EXPECT_EQ(events.States()[0].code, kStateDisconnected);
}

// A thread working on a device keeps it while the registry deletes it.
TEST_F(Registry, DeletedDeviceStaysValidForItsHolder) {
  std::shared_ptr<TDevice> held = Ethernet(kEthernetLine, kIdA, true, "", true);
  held->SetEnabled(true);
  std::weak_ptr<TDevice> watch = held;
  std::atomic<bool> deleted{false};
  std::atomic<bool> working{false};

  // The lambda takes the only reference the test holds, so from here the registry and this thread
  // own the device. The weak pointer shows when the last owner lets go.
  std::thread line_thread([device = std::move(held), &deleted, &working] {
    // Works on the device until after the deletion, then once more.
    bool last_pass = false;
    // The flag is read before the work, so the pass that first sees it true runs once more on the
    // deleted device and then ends the loop.
    while (!last_pass) {
      last_pass = deleted.load();
      auto m = std::make_shared<TK2Message>();
      m->Data = {0x06, 0x11, 0x00, 0x00, 0x00, 0x00};
      device->PushReceived(m);
      if (TK2MessagePtr got = device->PopReceived()) (void)got->Data.size();
      (void)device->IdText();
      // Tells the main thread that at least one full pass has run, so the deletion happens
      // mid-use.
      working = true;
    }
  });
  while (!working.load()) std::this_thread::yield();
  devices.DeleteDevice(devices.FindDeviceOnLine(kEthernetLine, kIdA));
  EXPECT_EQ(devices.FindDeviceOnLine(kEthernetLine, kIdA), nullptr);
  // The registry no longer finds the device, yet the thread's copy keeps it alive.
  EXPECT_FALSE(watch.expired());
  deleted = true;
  line_thread.join();
  // After join, the thread's captured pointer is gone and was the last owner.
  EXPECT_TRUE(watch.expired());
}

TEST_F(Registry, LookupsWhileOtherThreadsAddDevices) {
  constexpr int kPerLine = 100;
  std::atomic<bool> done{false};
  // Each adder fills one line with IDs SerialId(0..99), host 10.0.0.<line> and ports 4000+n. The
  // same IDs on both lines are allowed because duplicate checks are per line.
  auto adder = [this](std::int32_t line) {
    for (int n = 0; n < kPerLine; ++n) {
      devices.AddEthernetDevice(line, SerialId(n), "", false, true, 4000 + n, "10.0.0." + std::to_string(line), true,
                                kKey);
    }
  };
  std::thread first(adder, kEthernetLine);
  std::thread second(adder, kOtherEthernetLine);
  // Runs lookups and walks Items() while the adds run, ignoring the results, until both adders
  // finish.
  std::thread looker([&] {
    while (!done.load()) {
      (void)devices.FindDeviceByIdText("000000000A00");
      (void)devices.FindDeviceOnLine(kOtherEthernetLine, SerialId(kPerLine - 1));
      (void)devices.FindDeviceByAddress("10.0.0.1", 4050);
      for (const auto& d : devices.Items()) (void)d->Host();
    }
  });
  first.join();
  second.join();
  done = true;
  looker.join();

  for (int n = 0; n < kPerLine; ++n) {
    ASSERT_NE(devices.FindDeviceOnLine(kEthernetLine, SerialId(n)), nullptr) << n;
    ASSERT_NE(devices.FindDeviceByAddress("10.0.0.1", 4000 + n), nullptr) << n;
  }
  EXPECT_EQ(devices.Count(), 2u * kPerLine);
}

// Two threads adding the same IDs to one line: the line's lock makes each ID
// go in once.
TEST_F(Registry, ConcurrentAddsOfOneIdToOneLineAdmitOne) {
  constexpr int kIds = 50;
  auto adder = [this] {
    for (int n = 0; n < kIds; ++n) {
      try {
        // Address 0 with by_client false makes the registry choose, so both threads compete for
        // IDs and addresses at once. The losing add of each ID throws and is ignored.
        Serial(SerialId(n), 0, false);
      } catch (const EDeviceRegistryError&) {
      }
    }
  };
  std::thread first(adder);
  std::thread second(adder);
  first.join();
  second.join();
  EXPECT_EQ(devices.CountOnLine(kSerialLine), static_cast<std::size_t>(kIds));
  // Indexed by ShortAddr and sized so that MaxShortAddress itself is a valid index. A repeated
  // address fails the check inside the loop.
  std::vector<bool> used(MaxShortAddress + 1, false);
  for (const auto& d : devices.DevicesOnLine(kSerialLine)) {
    EXPECT_FALSE(used[d->ShortAddr]) << int(d->ShortAddr);
    used[d->ShortAddr] = true;
  }
}

}  // namespace
}  // namespace kavor2::device
