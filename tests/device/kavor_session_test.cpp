// The session: line IDs, lines on loopback UDP, their threads' start and
// stop, the device lookups, and the message sink's delivery on the service
// thread.
#include "device/kavor_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/fixed_keys.h"
#include "device_fakes.h"
#include "device/test_bytes.h"

namespace kavor2::device {
namespace {

using namespace std::chrono_literals;
using test::Hex;
using Bytes = std::vector<std::uint8_t>;

// Bounds every wait in this file, in Waiter::WaitFor and LoopThread::Drain, so a delivery that
// never comes fails a check after ten seconds instead of hanging the run.
constexpr auto kDeadline = 10s;
// Used as the bind and send address and as the host text devices are registered with;
// FindDeviceByAddress compares that text exactly, so the same string has to be used everywhere.
const std::string kLoopback = "127.0.0.1";

// Waits for a condition that other threads make true: they change what it
// reads under Mutex(), then call Changed().
class Waiter {
 public:
  // The writer changes the state under Mutex() before calling this, and the waiter rechecks its
  // condition under the same lock, so a notify that comes before the waiter sleeps is not lost.
  void Changed() { cv_.notify_all(); }
  // Returns false if the condition is still false when kDeadline runs out. The condition runs with
  // mutex_ held, so it may read only state guarded by Mutex().
  bool WaitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kDeadline, condition);
  }
  std::mutex& Mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// The service thread: an event loop on a thread of its own.
class LoopThread {
 public:
  // thread_ is declared after loop_, so the loop is fully built before the new thread calls Run on
  // it.
  LoopThread() : thread_([this] { loop_.Run(); }) {}
  ~LoopThread() {
    // Run has to return before join can; without Stop the destructor would block forever.
    loop_.Stop();
    thread_.join();
  }
  platform::EventLoop& Loop() { return loop_; }
  // Tests compare this with the thread a handler ran on to show that delivery happened on the
  // service thread.
  std::thread::id Id() const { return thread_.get_id(); }
  // Returns once everything posted before has run.
  bool Drain() {
    // These locals are shared by reference with the posted task, which is the only other code that
    // touches them.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // The loop runs posted tasks in order, so once this marker has run, everything posted before
    // it has run too. While the loop is paused the marker cannot run, and Drain returns false
    // after kDeadline.
    loop_.Post([&] {
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    return cv.wait_for(lock, kDeadline, [&] { return done; });
  }

 private:
  platform::EventLoop loop_;
  std::thread thread_;
};

// A UDP socket of the test playing a device, on loopback.
class PeerSocket {
 public:
  // Binding to port 0 lets the kernel choose a free loopback port, which Port reads back. A
  // failure throws, so the test stops during setup.
  PeerSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a = Address(kLoopback, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  }
  ~PeerSocket() { ::close(fd_); }
  // Copies are deleted so that exactly one object closes fd_.
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  // Reads the bound port back with getsockname and converts it from network byte order with ntohs.
  int Port() const {
    sockaddr_in a{};
    socklen_t size = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    return ntohs(a.sin_port);
  }
  // Throws, with the errno text, if fewer bytes were sent than given, so a short or failed send
  // fails the test at the send rather than later as a missing frame.
  void SendTo(int port, const Bytes& bytes) const {
    sockaddr_in a = Address(kLoopback, static_cast<std::uint16_t>(port));
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
  }

 private:
  // Builds an IPv4 address from dotted text; htons puts the port in network byte order.
  static sockaddr_in Address(const std::string& host, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    return a;
  }
  int fd_ = -1;
};

// The probe socket is closed when it goes out of scope on return, which releases the number so the
// line under test can bind it.
int FreePort() {
  PeerSocket probe;
  return probe.Port();
}

// A successful adapter query that lists one adapter, eth0, with the given MAC, and loopback as the
// only IPv4 address.
LocalAdapters AdapterWithMac(std::array<std::uint8_t, kMacSize> mac) {
  LocalAdapters list;
  list.ok = true;
  list.adapters.push_back({"eth0", mac});
  list.ipv4_addresses = {kLoopback};
  return list;
}

// Loopback as the only address, and a first adapter 00-1A-2B-3C-4D-5E.
// Lines get no threads unless a test gives them: these tests drive the
// transport themselves.
TSessionEnvironment LoopbackEnvironment() {
  TSessionEnvironment environment;
  environment.LocalAddresses = [] { return std::vector<std::string>{kLoopback}; };
  // The last three MAC bytes, 3C 4D 5E, reappear in reverse order as the first three bytes of the
  // ID expected in OwnIdOfAnEthernetLine.
  environment.Adapters = [] { return AdapterWithMac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}); };
  // With both factories empty, AddLine gives a line no thread objects; NewLineDefaults checks that
  // both pointers stay null.
  environment.Threads = {};
  return environment;
}

// Registers an Ethernet device through the session's registry, at loopback and the given port,
// with DefaultKey. The ID text is parsed by DeviceIdFromText, and the other arguments are passed
// as they stand.
std::shared_ptr<TDevice> AddDevice(TKavorSession& session, std::int32_t line_id, const std::string& id_text,
                                   int port) {
  return session.Devices().AddEthernetDevice(line_id, DeviceIdFromText(id_text), "", true, true, port, kLoopback,
                                             true, DefaultKey);
}

// What the host's handlers saw, in order.
struct Delivered {
  std::string what;  // "data <kind> <first byte>" or "state <code> <subject>" / "state <code> null"
  // The thread the handler ran on.
  std::thread::id thread;
  std::string stamp;  // TimeText of a data record
};

// Handlers run on the service thread while the test thread reads, so every access to items_ and
// sender_ goes through waiter's mutex.
class Recorder {
 public:
  void Wire(TKavorSession& session) {
    // A data record is logged as its kind and first byte, or "-" when it has no bytes. For
    // example, kind 1 with Data {7} becomes "data 1 7".
    session.SetOnDeviceData([this](TKavorSession& sender, std::int32_t kind, const TK2Message& record) {
      Add(&sender, "data " + std::to_string(kind) + " " + (record.Data.empty() ? "-" : std::to_string(record.Data[0])),
          record.TimeText);
    });
    session.SetOnDeviceState([this](TKavorSession& sender, std::uint16_t code, const TStateDeviceMessage* record) {
      // A null state record is logged with "null" in place of its subject.
      Add(&sender, "state " + std::to_string(code) + " " + (record ? record->Subject : "null"), {});
    });
  }
  // Texts of what was delivered, without the threads.
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const Delivered& d : Items()) texts.push_back(d.what);
    return texts;
  }
  // Returns a copy taken under the lock, so callers can iterate over it while handlers keep
  // appending.
  std::vector<Delivered> Items() {
    std::lock_guard lock(waiter.Mutex());
    return items_;
  }
  // True once at least n deliveries are recorded; false if that does not happen before kDeadline.
  bool WaitForSize(std::size_t n) {
    return waiter.WaitFor([&] { return items_.size() >= n; });
  }
  // The sender of the most recent delivery, or nullptr before the first one.
  TKavorSession* Sender() {
    std::lock_guard lock(waiter.Mutex());
    return sender_;
  }

  // Public so tests can wait on it or take its mutex directly.
  Waiter waiter;

 private:
  // The item is appended and waiters are notified with the lock held, so a waiter's condition sees
  // the new size as soon as it wakes.
  void Add(TKavorSession* sender, std::string what, std::string stamp) {
    std::lock_guard lock(waiter.Mutex());
    sender_ = sender;
    items_.push_back({std::move(what), std::this_thread::get_id(), std::move(stamp)});
    waiter.Changed();
  }
  std::vector<Delivered> items_;
  TKavorSession* sender_ = nullptr;
};

// A data record with one byte, which Recorder reports as its first byte.
TK2MessagePtr Message(std::uint8_t first_byte) {
  auto message = std::make_shared<TK2Message>();
  message->Data = {first_byte};
  return message;
}

std::unique_ptr<TStateDeviceMessage> StateRecord(const std::string& subject) {
  auto record = std::make_unique<TStateDeviceMessage>();
  record->Subject = subject;
  return record;
}

class Session : public ::testing::Test {
 protected:
  // The session goes first: its handlers use the recorder, and its records
  // the loop.
  LoopThread service_;
  Recorder recorder_;
  // Members are destroyed in reverse order, so the session goes before the recorder its handlers
  // call and before the loop it was built on.
  TKavorSession session_{service_.Loop(), LoopbackEnvironment()};
};

// ---- Lines ------------------------------------------------------------------------

TEST_F(Session, LineIdsCountFromZeroAndAreNeverReused) {
  TLines& lines = session_.Lines();
  EXPECT_EQ(lines.AddLine(ltEthernet)->ID, 0);
  EXPECT_EQ(lines.AddLine(ltEthernet)->ID, 1);
  lines.DeleteLine(0);
  EXPECT_EQ(lines.FindItemID(0), nullptr);
  // Gets 2, not 0: IDs keep counting past a deleted line.
  EXPECT_EQ(lines.AddLine(ltEthernet)->ID, 2);

  // A serial line takes the next ID like any other, with its own transport,
  // closed until the host opens it.
  const std::shared_ptr<TLine> serial = lines.AddLine(ltSerial);
  EXPECT_EQ(serial->ID, 3);
  // A serial line has a serial transport and no UDP one.
  ASSERT_NE(serial->ComComm(), nullptr);
  EXPECT_EQ(serial->UdpComm(), nullptr);
  EXPECT_FALSE(serial->ComComm()->IsOpen());
  EXPECT_FALSE(serial->SenderOnWire());
  EXPECT_EQ(lines.AddLine(ltEthernet)->ID, 4);

  // Lines with IDs 1, 2, 3 and 4 remain. Items indexes by position, not by ID, so Items(0) has ID
  // 1 and position 4 is past the end and gives null.
  ASSERT_EQ(lines.Count(), 4u);
  EXPECT_EQ(lines.Items(0)->ID, 1);
  EXPECT_EQ(lines.Items(3)->ID, 4);
  EXPECT_EQ(lines.Items(4), nullptr);
  // FindItemID and FindLine both look up by ID: the line with ID 2 sits at position 1.
  EXPECT_EQ(lines.FindItemID(2), lines.Items(1));
  EXPECT_EQ(lines.FindLine(4), lines.Items(3));
}

TEST_F(Session, NewLineDefaults) {
  const std::shared_ptr<TLine> line = session_.Lines().AddLine(ltEthernet);
  EXPECT_EQ(line->LineType, ltEthernet);
  ASSERT_NE(line->UdpComm(), nullptr);
  EXPECT_FALSE(line->Comm()->IsOpen()) << "the host opens the transport";
  EXPECT_FALSE(line->AutoAddDevice);
  EXPECT_FALSE(line->FixedDevicePort);
  EXPECT_TRUE(line->DefaultPrimaryID);
  EXPECT_FALSE(line->DefaultPrimaryIP);
  EXPECT_TRUE(line->DisplayName.empty());
  // LoopbackEnvironment supplies no thread factories, so both thread pointers stay null.
  EXPECT_EQ(line->LowLevelThread, nullptr);
  EXPECT_EQ(line->TopLevelThread, nullptr);
  EXPECT_FALSE(session_.UseMasterKeys);
  session_.Lines().StartLine(*line);  // no threads to start: nothing happens
}

// Only a line with a nonzero broadcast interval counts toward a port.
TEST_F(Session, BroadcastPortCountsOnlyLinesThatBroadcast) {
  TLines& lines = session_.Lines();
  TUdpKavor* broadcasting = lines.AddLine(ltEthernet)->UdpComm();
  broadcasting->SetDevicePort(41000);
  broadcasting->SetBroadcastInterval(5);
  TUdpKavor* silent = lines.AddLine(ltEthernet)->UdpComm();
  silent->SetDevicePort(42000);
  silent->SetBroadcastInterval(0);

  struct Case {
    int port;
    bool used;
  };
  // 41000 belongs to the broadcasting line, 42000 to the line with interval 0, and 43000 to no
  // line at all.
  for (const Case& c : std::vector<Case>{{41000, true}, {42000, false}, {43000, false}}) {
    EXPECT_EQ(lines.IsBroadcastPortUsed(c.port), c.used) << c.port;
  }
  // Changing the intervals after setup flips the answers, so the check reads the intervals at call
  // time.
  broadcasting->SetBroadcastInterval(0);
  EXPECT_FALSE(lines.IsBroadcastPortUsed(41000));
  silent->SetBroadcastInterval(1);
  EXPECT_TRUE(lines.IsBroadcastPortUsed(42000));
}

TEST_F(Session, OwnIdOfAnEthernetLine) {
  const std::shared_ptr<TLine> line = session_.Lines().AddLine(ltEthernet);
  line->UdpComm()->SetPort(40000);  // not opened: only the number counts
  line->InitOwnId();
  // From MAC 00-1A-2B-3C-4D-5E and port 40000 (0x9C40): bytes 0-2 are the MAC's last three bytes
  // in reverse order, and byte 5 is the port's low byte, 0x40.
  EXPECT_EQ(line->OwnId(), (DeviceId{0x5E, 0x4D, 0x3C, 0x80, 0x00, 0x40}));
  // The text form writes the bytes from last to first.
  EXPECT_EQ(IdToText(line->OwnId()), "4000803C4D5E");

  // 40001 is 0x9C41, so byte 5 becomes 0x41 only after InitOwnId runs again.
  line->UdpComm()->SetPort(40001);
  line->InitOwnId();
  EXPECT_EQ(line->OwnId()[5], 0x41) << "recomputed at every start";
}

TEST(SessionOwnId, WithoutAdaptersTheBaseIsARandomGuid) {
  LoopThread service;
  TSessionEnvironment environment = LoopbackEnvironment();
  int guids = 0;
  // The query succeeds but lists no adapters, which forces the GUID path.
  environment.Adapters = [] {
    LocalAdapters none;
    none.ok = true;
    return none;
  };
  // Counts calls and fills the bytes A0, A1, A2 and so on, so the expected ID is known in advance.
  environment.NewGuid = [&guids] {
    ++guids;
    platform::Guid g;
    for (std::size_t i = 0; i < g.bytes.size(); ++i) g.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return g;
  };
  TKavorSession session(service.Loop(), environment);
  const std::shared_ptr<TLine> line = session.Lines().AddLine(ltEthernet);
  // 0x1234 makes byte 5 of the ID 0x34.
  line->UdpComm()->SetPort(0x1234);
  line->InitOwnId();
  // Bytes 0-2 from the GUID's first field; 3-5 mark the Ethernet line.
  EXPECT_EQ(line->OwnId(), (DeviceId{0xA0, 0xA1, 0xA2, 0x80, 0x00, 0x34}));
  // Checks only that the GUID source was used, not how many times.
  EXPECT_NE(guids, 0);
}

TEST_F(Session, EthernetLineOnLoopbackReceivesOnItsOwnThread) {
  const std::shared_ptr<TLine> line = session_.Lines().AddLine(ltEthernet);
  TUdpKavor* udp = line->UdpComm();
  // The FreePort number is opened by the line itself; the PeerSocket below plays the device.
  const int port = FreePort();
  udp->SetPort(port);

  // Shared with the handler, which may outlive this frame when a check
  // below fails.
  struct Seen {
    Waiter arrived;
    std::vector<Bytes> frames;
    std::thread::id receiver;
  };
  auto seen = std::make_shared<Seen>();
  // Copies the whole input buffer and the calling thread's ID under the Waiter's mutex. seen is
  // captured by shared_ptr so the handler never touches a destroyed frame.
  udp->SetOnReceive([seen, udp] {
    std::lock_guard lock(seen->arrived.Mutex());
    seen->frames.emplace_back(udp->InBuffer().Bytes().begin(), udp->InBuffer().Bytes().end());
    seen->receiver = std::this_thread::get_id();
    seen->arrived.Changed();
  });
  // The transport is opened by the test, and the line has no line threads to start.
  ASSERT_TRUE(udp->Open());
  session_.Lines().StartLine(*line);

  // Devices join the line through the registry.
  PeerSocket device;
  const std::shared_ptr<TDevice> added = AddDevice(session_, line->ID, "0102030405AB", device.Port());
  EXPECT_EQ(added->LineID, line->ID);
  EXPECT_EQ(line->CountDevices(), 1u);

  // The test only checks that these bytes arrive unchanged as one frame.
  const Bytes datagram = Hex("ED 9C 22 00 AB 05 04 03 02 01");
  device.SendTo(port, datagram);
  ASSERT_TRUE(seen->arrived.WaitFor([&] { return !seen->frames.empty(); }));
  {
    std::lock_guard lock(seen->arrived.Mutex());
    EXPECT_EQ(seen->frames[0], datagram);
    // The handler ran on neither the test thread nor the service thread, so the UDP transport
    // receives on a thread of its own even though this line has no line threads.
    EXPECT_NE(seen->receiver, std::this_thread::get_id());
    EXPECT_NE(seen->receiver, service_.Id());
  }
  // After the receive, the transport's peer port is the sending socket's port.
  EXPECT_EQ(udp->PeerPort(), device.Port());
  // Cleared before the test returns; the handler's own copy of seen keeps that state alive in any
  // case.
  udp->SetOnReceive(nullptr);
}

// ---- Line threads -----------------------------------------------------------------------

// What the fake threads did, in order.
struct ThreadLog {
  Waiter waiter;
  std::vector<std::string> events;
  // Appends under the lock and notifies after releasing it.
  void Add(const std::string& event) {
    {
      std::lock_guard lock(waiter.Mutex());
      events.push_back(event);
    }
    waiter.Changed();
  }
  // Takes no lock itself: call it inside WaitFor's condition or with Mutex() held, as the tests
  // do.
  bool Has(const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
  }
};

class FakeLineThread : public TAbstractThread {
 public:
  FakeLineThread(TLine& line, ThreadLog& log, std::string name) : TAbstractThread(line), log_(log), name_(std::move(name)) {}
  // Stops and joins the thread before log_ and name_ are destroyed, since Execute uses both.
  ~FakeLineThread() override { TerminateAndWait(); }

 protected:
  // Each run logs exactly one "runs" and one "ends" entry. It polls every millisecond until
  // PauseOrTerminated returns true.
  void Execute() override {
    log_.Add(name_ + " runs");
    while (!PauseOrTerminated(1ms)) {
    }
    log_.Add(name_ + " ends");
  }

 private:
  ThreadLog& log_;
  std::string name_;
};

// The factories capture log by reference, so log must outlive the session and its lines; the tests
// declare it first.
TSessionEnvironment WithFakeThreads(ThreadLog& log) {
  TSessionEnvironment environment = LoopbackEnvironment();
  environment.Threads.LowLevel = [&log](TLine& line) { return std::make_unique<FakeLineThread>(line, log, "low"); };
  environment.Threads.TopLevel = [&log](TLine& line) { return std::make_unique<FakeLineThread>(line, log, "top"); };
  return environment;
}

TEST(SessionLineThreads, StartLineResumesBothAndDeleteLineStopsTopFirst) {
  LoopThread service;
  ThreadLog log;
  TKavorSession session(service.Loop(), WithFakeThreads(log));
  const std::shared_ptr<TLine> line = session.Lines().AddLine(ltEthernet);
  ASSERT_NE(line->LowLevelThread, nullptr);
  ASSERT_NE(line->TopLevelThread, nullptr);
  // AddLine creates both threads suspended, so neither runs until StartLine.
  EXPECT_TRUE(line->LowLevelThread->Suspended());
  EXPECT_TRUE(line->TopLevelThread->Suspended());

  session.Lines().StartLine(*line);
  ASSERT_TRUE(log.waiter.WaitFor([&] { return log.Has("low runs") && log.Has("top runs"); }));
  // No new entries result from this call; the later size check of 4 proves it.
  session.Lines().StartLine(*line);  // started already: nothing more

  session.Lines().DeleteLine(0);
  EXPECT_EQ(session.Lines().Count(), 0u);
  std::lock_guard lock(log.waiter.Mutex());
  // Each ran once; the top-level thread is stopped before the low-level one.
  ASSERT_EQ(log.events.size(), 4u);
  // The two threads start concurrently, so their "runs" entries can come in either order and are
  // sorted before comparing. The "ends" order is fixed.
  std::vector<std::string> started(log.events.begin(), log.events.begin() + 2);
  std::sort(started.begin(), started.end());
  EXPECT_EQ(started, (std::vector<std::string>{"low runs", "top runs"}));
  EXPECT_EQ(log.events[2], "top ends");
  EXPECT_EQ(log.events[3], "low ends");
}

TEST(SessionLineThreads, ALineNeverStartedFreesItsThreadsWithoutRunningThem) {
  LoopThread service;
  ThreadLog log;
  {
    TKavorSession session(service.Loop(), WithFakeThreads(log));
    session.Lines().AddLine(ltEthernet);
    session.Lines().AddLine(ltEthernet);
    // The line deleted here was never started, and the second line is freed when the session is
    // destroyed.
    session.Lines().DeleteLine(0);
  }  // the second goes with the session
  std::lock_guard lock(log.waiter.Mutex());
  // No entries at all means Execute never ran for any thread that was never started.
  EXPECT_TRUE(log.events.empty());
}

TEST(SessionLineThreads, DestroyingTheSessionStopsRunningLines) {
  LoopThread service;
  ThreadLog log;
  {
    TKavorSession session(service.Loop(), WithFakeThreads(log));
    const std::shared_ptr<TLine> line = session.Lines().AddLine(ltEthernet);
    session.Lines().StartLine(*line);
    ASSERT_TRUE(log.waiter.WaitFor([&] { return log.Has("low runs") && log.Has("top runs"); }));
  }
  std::lock_guard lock(log.waiter.Mutex());
  EXPECT_TRUE(log.Has("top ends"));
  EXPECT_TRUE(log.Has("low ends"));
}

// ---- Devices ------------------------------------------------------------------------

TEST_F(Session, DeletingALineRemovesItsDevicesOnly) {
  TLines& lines = session_.Lines();
  const std::shared_ptr<TLine> first = lines.AddLine(ltEthernet);
  const std::shared_ptr<TLine> second = lines.AddLine(ltEthernet);
  AddDevice(session_, first->ID, "000000000001", 50001);
  AddDevice(session_, second->ID, "000000000002", 50002);
  AddDevice(session_, first->ID, "000000000003", 50003);
  const std::shared_ptr<TDevice> connected = AddDevice(session_, first->ID, "000000000004", 50004);
  // Marked connected to show that a connected device is removed along with the rest.
  test::SetConnected(*connected, true);
  EXPECT_EQ(first->CountDevices(), 3u);

  // The first line's three devices go; the registry count drops from 4 to 1.
  lines.DeleteLine(0);
  EXPECT_EQ(session_.Devices().CountOnLine(first->ID), 0u);
  ASSERT_EQ(session_.Devices().Count(), 1u);
  EXPECT_EQ(session_.Devices().Item(0)->IdText(), "000000000002");
  EXPECT_EQ(second->CountDevices(), 1u);
  // The same ID may now join the remaining line.
  EXPECT_NE(AddDevice(session_, second->ID, "000000000001", 50001), nullptr);
}

TEST_F(Session, Lookups) {
  const std::int32_t a = session_.Lines().AddLine(ltEthernet)->ID;
  const std::int32_t b = session_.Lines().AddLine(ltEthernet)->ID;
  const std::shared_ptr<TDevice> lettered = AddDevice(session_, a, "0102030405AB", 50001);
  const std::shared_ptr<TDevice> other = AddDevice(session_, b, "0000000000CD", 50002);

  EXPECT_EQ(session_.FindDeviceByIdText("0102030405AB"), lettered);
  EXPECT_EQ(session_.FindDeviceByIdText("0102030405ab"), nullptr) << "case counts";
  // Eleven characters with the leading zero missing: a shorter text does not match.
  EXPECT_EQ(session_.FindDeviceByIdText("102030405AB"), nullptr);

  EXPECT_EQ(session_.FindDeviceOnLine(a, lettered->Id()), lettered);
  // Both the line and the ID have to match.
  EXPECT_EQ(session_.FindDeviceOnLine(b, lettered->Id()), nullptr) << "wrong line";

  EXPECT_EQ(session_.FindDeviceByAddress(kLoopback, 50002), other);
  EXPECT_EQ(session_.FindDeviceByAddress(kLoopback, 50003), nullptr);
  // The same address written differently does not match.
  EXPECT_EQ(session_.FindDeviceByAddress("127.0.0.01", 50002), nullptr) << "the host text compares exactly";
}

TEST_F(Session, MasterKeyForUsesTheList) {
  const DeviceId id = DeviceIdFromText("0102030405AB");
  // With no entry in the list for this ID, the default key is returned.
  EXPECT_EQ(session_.MasterKeyFor(id), DefaultKey);
  TKeyItem item;
  item.SetIdText("0102030405AB");
  item.SetKeyText("FF");
  session_.MasterKeyList().Add(item);
  // Once the list has an entry for the ID, that entry's key is returned.
  EXPECT_EQ(session_.MasterKeyFor(id), item.Key);
}

// ---- Message sink -----------------------------------------------------------------------

TEST_F(Session, RecordsArriveOnTheServiceThreadInPostingOrder) {
  recorder_.Wire(session_);
  // Five posts give four deliveries: the null data record is dropped, and the null state record
  // arrives as "state 3 null".
  session_.PostData(1, Message(7));
  session_.PostState(2, StateRecord("0000000000AB"));
  session_.PostData(5, nullptr);     // an empty data record is skipped
  session_.PostState(3, nullptr);    // an empty state record is passed on
  session_.PostData(3, Message(9));
  ASSERT_TRUE(service_.Drain());

  const std::vector<Delivered> items = recorder_.Items();
  std::vector<std::string> texts;
  for (const Delivered& d : items) {
    texts.push_back(d.what);
    EXPECT_EQ(d.thread, service_.Id()) << d.what;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"data 1 7", "state 2 0000000000AB", "state 3 null", "data 3 9"}));
  // Handlers get the session itself as sender.
  EXPECT_EQ(recorder_.Sender(), &session_);
}

TEST_F(Session, RecordsFromManyThreadsKeepEachPostersOrder) {
  recorder_.Wire(session_);
  constexpr int kPosters = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([this, p] {
      for (int i = 0; i < kEach; ++i) {
        // Even i posts data whose first byte is i; odd i posts a state record whose subject is i
        // as text. Either way the text parses as kind, poster and value. The highest i, 199, still
        // fits in a byte.
        if (i % 2 == 0) {
          session_.PostData(p, Message(static_cast<std::uint8_t>(i)));
        } else {
          session_.PostState(static_cast<std::uint16_t>(p), StateRecord(std::to_string(i)));
        }
      }
    });
  }
  for (std::thread& t : posters) t.join();
  // Waits for all 800 deliveries (4 × 200).
  ASSERT_TRUE(recorder_.WaitForSize(kPosters * kEach));

  std::vector<std::vector<int>> seen(kPosters);
  for (const Delivered& d : recorder_.Items()) {
    EXPECT_EQ(d.thread, service_.Id());
    char kind[8] = {};
    int poster = -1;
    int value = -1;
    // %7s leaves room for the terminator in kind[8].
    ASSERT_EQ(std::sscanf(d.what.c_str(), "%7s %d %d", kind, &poster, &value), 3) << d.what;
    ASSERT_GE(poster, 0);
    ASSERT_LT(poster, kPosters);
    // Posters interleave freely, so values are grouped by poster, and each poster's values must
    // come out as 0 to 199 in order.
    seen[static_cast<std::size_t>(poster)].push_back(value);
  }
  std::vector<int> expected(kEach);
  for (int i = 0; i < kEach; ++i) expected[static_cast<std::size_t>(i)] = i;
  for (int p = 0; p < kPosters; ++p) EXPECT_EQ(seen[static_cast<std::size_t>(p)], expected) << "poster " << p;
}

TEST_F(Session, ClearedHandlersSkipRecords) {
  // With the data handler cleared, the data record is skipped while "state 2 x" is delivered.
  // After the state handler is also cleared, "y" is skipped, leaving one entry.
  recorder_.Wire(session_);
  session_.SetOnDeviceData(nullptr);
  session_.PostData(1, Message(1));
  session_.PostState(2, StateRecord("x"));
  ASSERT_TRUE(service_.Drain());
  session_.SetOnDeviceState(nullptr);
  session_.PostState(2, StateRecord("y"));
  ASSERT_TRUE(service_.Drain());
  std::vector<std::string> texts;
  for (const Delivered& d : recorder_.Items()) texts.push_back(d.what);
  EXPECT_EQ(texts, (std::vector<std::string>{"state 2 x"}));
}

TEST(SessionSink, RecordsQueuedAtDestructionAreDroppedUndelivered) {
  LoopThread service;
  Recorder recorder;
  std::weak_ptr<TK2Message> queued;
  {
    TKavorSession session(service.Loop(), LoopbackEnvironment());
    recorder.Wire(session);
    // The paused loop cannot run the posted tasks, so both records are still queued when the
    // session is destroyed.
    service.Loop().Pause();
    TK2MessagePtr message = Message(1);
    // A weak_ptr shows whether the queued record is freed without keeping it alive.
    queued = message;
    session.PostData(1, std::move(message));
    session.PostState(2, StateRecord("x"));
  }
  // The session is gone; its records still wait in the loop.
  service.Loop().Resume();
  ASSERT_TRUE(service.Drain());
  EXPECT_TRUE(recorder.Items().empty());
  EXPECT_TRUE(queued.expired()) << "the dropped record is freed";
}

TEST_F(Session, ABacklogBeyondTheBoundDropsNewRecordsUntilItDrains) {
  recorder_.Wire(session_);
  service_.Loop().Pause();
  // Exactly kMaxPendingRecords records are queued while the loop is paused, filling the backlog.
  for (std::size_t i = 0; i < TMessageSink::kMaxPendingRecords; ++i) session_.PostData(1, Message(0));
  session_.PostData(2, Message(1));  // over the bound
  service_.Loop().Resume();
  ASSERT_TRUE(service_.Drain());
  // Once drained, the backlog has room again, so this record is accepted.
  session_.PostData(3, Message(2));  // room again
  ASSERT_TRUE(service_.Drain());

  const std::vector<Delivered> items = recorder_.Items();
  // Only the rejected record and the last record are checked; how many of the earlier ones arrived
  // is left open.
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().what, "data 3 2");
  EXPECT_TRUE(std::none_of(items.begin(), items.end(), [](const Delivered& d) { return d.what == "data 2 1"; }));
}

TEST_F(Session, LinePostsAreStampedAndIdentifyTheDevice) {
  recorder_.Wire(session_);
  const std::shared_ptr<TLine> line = session_.Lines().AddLine(ltEthernet);
  const std::shared_ptr<TDevice> device = AddDevice(session_, line->ID, "0102030405AB", 50001);
  // The expected texts show that device-added arrives as state code 2 and an ID change as code 3,
  // each with the device's ID text as subject.
  line->PostDeviceAdded(*device);
  line->PostDeviceIdChanged(*device);
  line->PostData(1, Message(4));
  ASSERT_TRUE(service_.Drain());

  const std::vector<Delivered> items = recorder_.Items();
  EXPECT_EQ(recorder_.Texts(),
            (std::vector<std::string>{"state 2 0102030405AB", "state 3 0102030405AB", "data 1 4"}));
  ASSERT_EQ(items.size(), 3u);
  // "dd.mm.yy hh:nn:ss zzz"
  const std::string& stamp = items[2].stamp;
  // Positions in "dd.mm.yy hh:nn:ss zzz": the dots are at 2 and 5, the space at 8, the colons at
  // 11 and 14, the space at 17, and the milliseconds at 18-20, giving 21 characters.
  ASSERT_EQ(stamp.size(), 21u) << stamp;
  EXPECT_EQ(stamp[2], '.');
  EXPECT_EQ(stamp[11], ':');
  EXPECT_EQ(stamp[17], ' ');
}

}  // namespace
}  // namespace kavor2::device
