// Load figures for the device side: simulated Ethernet devices (k2sim) on
// loopback against a session with its real line threads.
//  1. Device data frame -> host data record latency and frames per second,
//     one line with 1, 10, 100 and 500 devices. Each device keeps one data packet
//     in flight: it sends the next frame as soon as the service's receipt for
//     the last one arrives (closed loop, as fast as receipts allow).
//  2. Idle CPU of the service side with 10 lines of 50, then 200, connected
//     devices.
//     The simulated devices run on one thread of this process; its own CPU
//     time is measured apart and taken off the process total.
// Loopback (127.0.0.1) only; every phase is bounded in time.
// Usage: bench_device_load [--seconds N]   (N per phase, default 3)
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/devices.h"
#include "device/device_events.h"
#include "device/fixed_keys.h"
#include "device/id_key_text.h"
#include "device/k2_packet_format.h"
#include "device/kavor_session.h"
#include "device/lines.h"
#include "device/udp_kavor.h"
#include "device/udp_socket.h"
#include "k2sim/k2sim_udp_device.h"
#include "platform/event_loop.h"

namespace {

using namespace kavor2;
using Clock = std::chrono::steady_clock;
using device::Bytes;

// The one address used for the lines, the simulated devices' sockets and the session's
// environment.
const std::string kLoopback = "127.0.0.1";
constexpr int kDefaultSeconds = 3;
constexpr int kMaxSeconds = 600;
constexpr auto kConnectDeadline = std::chrono::seconds(20);
constexpr auto kConnectPoll = std::chrono::milliseconds(20);
constexpr auto kWarmUp = std::chrono::milliseconds(500);
constexpr auto kIdleSettle = std::chrono::seconds(1);
// A packet whose receipt never came is given up after this, so one lost
// datagram does not stop a device for the rest of the run.
constexpr std::int64_t kStallMs = 1000;
// In flood mode the fleet polls every 1 ms, so a device sends its next frame soon after its
// receipt arrives. Otherwise it polls every 50 ms.
constexpr int kFloodPollMs = 1;
constexpr std::size_t kKeptEvents = 16;
constexpr int kIdlePollMs = 50;
// One slot for each value of a device's 8-bit sequence byte. The sequence wraps from 255 to 0 and
// reuses slots.
constexpr std::size_t kSeqSlots = 256;
constexpr std::uint8_t kIdMark0 = 0x4B;
constexpr std::uint8_t kIdMark1 = 0x32;
constexpr std::uint8_t kIdLast = 0x01;
// The Receiver expects records of kFrameSize bytes and reads the content from index 1: line at
// [1], index at [2] and [3], sequence at [4].
constexpr std::size_t kFrameContentSize = 4;  // line, index high, index low, sequence
constexpr std::size_t kFrameSize = kFrameContentSize + 1;
constexpr unsigned kByteBits = 8;
constexpr unsigned kByteMask = 0xFF;
constexpr double kPercentile50 = 0.50;
constexpr double kPercentile99 = 0.99;
constexpr double kNsPerUs = 1e3;
constexpr double kNsPerS = 1e9;
constexpr double kPercent = 100.0;
constexpr std::size_t kLatencyLines = 1;
constexpr std::array<std::size_t, 4> kLatencyDeviceCounts = {1, 10, 100, 500};
constexpr std::size_t kIdleLines = 10;
constexpr std::array<std::size_t, 2> kIdleDevicesPerLine = {50, 200};

// Monotonic clock in nanoseconds, read on the fleet thread when sending and on the service thread
// when receiving.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

device::DeviceId SimId(std::size_t line, std::size_t index) {
  return {kIdMark0, kIdMark1, static_cast<std::uint8_t>(line), static_cast<std::uint8_t>(index >> kByteBits),
          static_cast<std::uint8_t>(index & kByteMask), kIdLast};
}

// The getsockname result is not checked, so a failure yields the zeroed address.
sockaddr_in AddressOf(const device::UdpSocket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(socket.Descriptor(), reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

// Binds an ephemeral port on all interfaces, reads the port number, and lets the probe go out of
// scope at return so the line can open that port.
int FreeUdpPort() {
  const auto probe = device::UdpSocket::Bind("0.0.0.0", 0);
  return ntohs(AddressOf(*probe).sin_port);
}

// CPU time of one thread through its CPU clock, e.g. 2 s and 500 ns gives 2000000500. Returns 0
// when the clock id cannot be obtained.
std::int64_t ThreadCpuNs(std::thread& t) {
  clockid_t id{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * static_cast<std::int64_t>(kNsPerS) + ts.tv_nsec;
}

// User plus system time of every thread of this process. Microseconds are scaled by kNsPerUs.
std::int64_t ProcessCpuNs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto ns = [](const timeval& tv) {
    return static_cast<std::int64_t>(tv.tv_sec) * static_cast<std::int64_t>(kNsPerS) +
           static_cast<std::int64_t>(tv.tv_usec) * static_cast<std::int64_t>(kNsPerUs);
  };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

// The service thread: an event loop on a thread of its own.
class ServiceThread {
 public:
  // thread_ is declared after loop_, so the loop exists before Run starts. The destructor stops
  // the loop before joining.
  ServiceThread() : thread_([this] { loop_.Run(); }) {}
  ~ServiceThread() {
    loop_.Stop();
    thread_.join();
  }
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;
  platform::EventLoop& Loop() { return loop_; }

 private:
  platform::EventLoop loop_;
  std::thread thread_;
};

// The session's environment hooks report only the loopback address and one fixed adapter entry.
device::TSessionEnvironment LoopbackEnvironment() {
  device::TSessionEnvironment environment;
  environment.LocalAddresses = [] { return std::vector<std::string>{kLoopback}; };
  environment.Adapters = [] {
    device::LocalAdapters list;
    list.ok = true;
    list.adapters.push_back({"eth0", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}});
    list.ipv4_addresses = {kLoopback};
    return list;
  };
  return environment;
}

// Send times by device and sequence slot, written by the device thread and
// read by the service thread.
class SendTimes {
 public:
  // One array of kSeqSlots atomics per device, created at full size and never resized, since
  // atomics cannot be moved.
  explicit SendTimes(std::size_t devices) : slots_(devices) {}
  // A later send with the same sequence byte overwrites the slot, so Get returns the last value
  // stored for that device and byte.
  void Set(std::size_t device, std::uint8_t seq, std::int64_t ns) { slots_[device][seq].store(ns); }
  std::int64_t Get(std::size_t device, std::uint8_t seq) const { return slots_[device][seq].load(); }
  std::size_t Devices() const { return slots_.size(); }

 private:
  std::vector<std::array<std::atomic<std::int64_t>, kSeqSlots>> slots_;
};

// Every simulated device on one thread: it waits on all their sockets, hands
// them their datagrams and timers, and in flood mode keeps one data packet in
// flight per connected device.
class SimFleet {
 public:
  // Per-device state touched only on the fleet thread, apart from reads after Stop.
  struct Member {
    std::unique_ptr<k2sim::TUdpSimDevice> sim;
    int port = 0;
    bool in_flight = false;
    std::int64_t sent_ms = 0;
    std::uint8_t seq = 0;
    std::vector<std::string> events;  // the first few, to tell why a device did not connect
  };

  SimFleet(std::size_t lines, std::size_t per_line, const std::vector<int>& line_ports)
      : per_line_(per_line), times_(lines * per_line) {
    for (std::size_t l = 0; l < lines; ++l) {
      sockaddr_in service{};
      service.sin_family = AF_INET;
      service.sin_port = htons(static_cast<std::uint16_t>(line_ports[l]));
      inet_pton(AF_INET, kLoopback.c_str(), &service.sin_addr);
      for (std::size_t i = 0; i < per_line; ++i) {
        k2sim::TUdpSimConfig config;
        config.Id = SimId(l, i);
        config.Service = service;
        auto socket = device::UdpSocket::Bind(kLoopback, 0);
        Member m;
        m.port = ntohs(AddressOf(*socket).sin_port);
        const std::size_t flat = members_.size();
        m.sim = std::make_unique<k2sim::TUdpSimDevice>(
            config, std::move(socket),
            [this, flat](const device::DeviceId&, const std::string& event, const Bytes&) {
              Member& member = members_[flat];
              // A data-receipt event frees the device to send its next frame. Only the first
              // kKeptEvents events are kept for the diagnostic printout.
              if (event == "data-receipt") member.in_flight = false;
              if (member.events.size() < kKeptEvents) member.events.push_back(event);
            });
        members_.push_back(std::move(m));
      }
    }
  }
  ~SimFleet() { Stop(); }
  SimFleet(const SimFleet&) = delete;
  SimFleet& operator=(const SimFleet&) = delete;

  std::vector<Member>& Members() { return members_; }
  SendTimes& Times() { return times_; }
  std::size_t PerLine() const { return per_line_; }
  std::size_t Stalls() const { return stalls_.load(); }

  // Call only after construction: Run builds its poll list once from members_.
  void Start() {
    thread_ = std::thread([this] { Run(); });
  }
  // The joinable check lets the destructor call Stop again after RunLatency has already stopped
  // the fleet.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void SetFlood(bool on) { flood_ = on; }
  bool AllConnected() const { return connected_.load() == members_.size(); }
  std::size_t ConnectedCount() const { return connected_.load(); }
  std::int64_t CpuNs() { return ThreadCpuNs(thread_); }

 private:
  std::int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }

  // Each pass polls every socket, feeds arrived datagrams and the current time to each simulated
  // device, counts the connected ones, and in flood mode sends a frame for every connected device
  // that has none in flight.
  void Run() {
    std::vector<pollfd> fds;
    for (const Member& m : members_) fds.push_back({m.sim->Descriptor(), POLLIN, 0});
    while (!stop_) {
      const bool flood = flood_.load();
      ::poll(fds.data(), fds.size(), flood ? kFloodPollMs : kIdlePollMs);
      const std::int64_t now = NowMs();
      std::size_t connected = 0;
      for (std::size_t i = 0; i < members_.size(); ++i) {
        Member& m = members_[i];
        if (fds[i].revents & POLLIN) m.sim->ReceiveAll(now);
        m.sim->Poll(now);
        if (!m.sim->Connected()) continue;
        ++connected;
        if (!flood) continue;
        // One frame in flight per device. After kStallMs without a receipt it counts a stall and
        // sends a fresh frame with the next sequence.
        if (m.in_flight && now - m.sent_ms < kStallMs) continue;
        if (m.in_flight) ++stalls_;
        const std::size_t line = i / per_line_;
        const std::size_t index = i % per_line_;
        // The sequence is advanced before the send time is stored, so the slot and the frame carry
        // the same byte. After 255 it wraps to 0.
        ++m.seq;
        times_.Set(i, m.seq, NowNs());
        m.in_flight = true;
        m.sent_ms = now;
        m.sim->SendData({static_cast<std::uint8_t>(line), static_cast<std::uint8_t>(index >> kByteBits),
                         static_cast<std::uint8_t>(index & kByteMask), m.seq});
      }
      // Published once per pass; AllConnected and ConnectedCount read this value.
      connected_ = connected;
    }
  }

  const std::size_t per_line_;
  std::vector<Member> members_;
  SendTimes times_;
  // Origin for NowMs, the millisecond clock handed to every simulated device.
  Clock::time_point start_ = Clock::now();
  std::atomic<bool> stop_{false};
  std::atomic<bool> flood_{false};
  std::atomic<std::size_t> connected_{0};
  std::atomic<std::size_t> stalls_{0};
  std::thread thread_;
};

// Latencies of the data records the host received, gathered on the service
// thread while measuring is on.
class Receiver {
 public:
  Receiver(const SendTimes& times, std::size_t per_line) : times_(times), per_line_(per_line) {}
  void OnData(const device::TK2Message& record) {
    // Records outside the measuring window, or not marked for delivery, are ignored.
    if (!record.Deliver || !measuring_.load()) return;
    if (record.Data.size() != kFrameSize) return;
    const std::size_t line = record.Data[1];
    // Rebuilds the flat index the fleet encoded, e.g. Data[2] = 1 and Data[3] = 44 give index 300.
    const std::size_t index = (static_cast<std::size_t>(record.Data[2]) << kByteBits) | record.Data[3];
    const std::size_t flat = line * per_line_ + index;
    // Drops records whose line or index lies outside this fleet, so Get never indexes past the
    // slots.
    if (index >= per_line_ || flat >= times_.Devices()) return;
    const std::int64_t sent = times_.Get(flat, record.Data[4]);
    std::lock_guard lock(mutex_);
    latencies_ns_.push_back(NowNs() - sent);
  }
  void SetMeasuring(bool on) { measuring_ = on; }
  // Moves the gathered latencies out under the lock. RunLatency calls it once to drop the warm-up
  // samples and once for the result.
  std::vector<std::int64_t> Take() {
    std::lock_guard lock(mutex_);
    return std::move(latencies_ns_);
  }

 private:
  const SendTimes& times_;
  const std::size_t per_line_;
  std::atomic<bool> measuring_{false};
  std::mutex mutex_;
  std::vector<std::int64_t> latencies_ns_;
};

// A session with its lines and devices, and the fleet that plays them.
class Rig {
 public:
  // service_ is declared first, so its loop exists before session_ is built. The order is: open
  // lines on free ports, create the fleet on those ports, hook the receiver, add a host device per
  // simulated one, start the lines, then start the fleet.
  Rig(std::size_t lines, std::size_t per_line) : session_(service_.Loop(), LoopbackEnvironment()) {
    std::vector<int> ports;
    for (std::size_t l = 0; l < lines; ++l) {
      const std::shared_ptr<device::TLine> line = session_.Lines().AddLine(device::ltEthernet);
      const int port = FreeUdpPort();
      line->UdpComm()->SetPort(port);
      // Thrown out to main, which reports it and ends the run.
      if (!line->UdpComm()->Open()) throw std::runtime_error("line transport did not open");
      ports.push_back(port);
      lines_.push_back(line);
    }
    fleet_ = std::make_unique<SimFleet>(lines, per_line, ports);
    receiver_ = std::make_unique<Receiver>(fleet_->Times(), per_line);
    session_.SetOnDeviceData(
        [this](device::TKavorSession&, std::int32_t, const device::TK2Message& record) { receiver_->OnData(record); });
    for (std::size_t i = 0; i < fleet_->Members().size(); ++i) {
      const std::size_t l = i / per_line;
      // Each host-side device gets the same id as its simulated peer and that peer's UDP port on
      // loopback, with the default key on both sides.
      auto d = session_.Devices().AddEthernetDevice(lines_[l]->ID, SimId(l, i % per_line), "", true, true,
                                                    fleet_->Members()[i].port, kLoopback, true, device::DefaultKey);
      d->SetMasterKeyText(device::KeyToText(device::DefaultKey));
      devices_.push_back(d);
    }
    for (const auto& line : lines_) session_.Lines().StartLine(*line);
    fleet_->Start();
  }
  ~Rig() {
    // The fleet stops first so no more frames arrive. The data callback is then cleared before the
    // lines are deleted.
    fleet_->Stop();
    session_.SetOnDeviceData({});
    while (session_.Lines().Count() > 0) session_.Lines().DeleteLine(0);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // Both sides connected, within the deadline.
  bool WaitConnected() {
    // Succeeds only when every host-side device and every simulated device report connected.
    const auto deadline = Clock::now() + kConnectDeadline;
    while (Clock::now() < deadline) {
      const bool hosts = std::all_of(devices_.begin(), devices_.end(), [](const auto& d) { return d->Connected(); });
      if (hosts && fleet_->AllConnected()) return true;
      std::this_thread::sleep_for(kConnectPoll);
    }
    return false;
  }
  std::size_t HostsConnected() const {
    return static_cast<std::size_t>(
        std::count_if(devices_.begin(), devices_.end(), [](const auto& d) { return d->Connected(); }));
  }
  SimFleet& Fleet() { return *fleet_; }
  Receiver& Receive() { return *receiver_; }

 private:
  ServiceThread service_;
  device::TKavorSession session_;
  std::vector<std::shared_ptr<device::TLine>> lines_;
  std::vector<std::shared_ptr<device::TDevice>> devices_;
  std::unique_ptr<SimFleet> fleet_;
  std::unique_ptr<Receiver> receiver_;
};

// nth_element reorders v in part. With 200 samples, p99 gives k = 198.
double PercentileUs(std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return static_cast<double>(v[k]) / kNsPerUs;
}

bool RunLatency(std::size_t devices, int seconds) {
  Rig rig(kLatencyLines, devices);
  const auto connect_start = Clock::now();
  if (!rig.WaitConnected()) {
    std::printf("%4zu devices: not all connected within %llds (service side %zu, devices %zu)\n", devices,
                static_cast<long long>(kConnectDeadline.count()), rig.HostsConnected(), rig.Fleet().ConnectedCount());
    // The fleet thread is stopped before the members' events are read, so nothing changes them
    // during the printout.
    rig.Fleet().Stop();
    for (const SimFleet::Member& m : rig.Fleet().Members()) {
      if (m.sim->Connected()) continue;
      std::printf("  first device not connected, its events:");
      for (const std::string& e : m.events) std::printf(" %s", e.c_str());
      std::printf("\n");
      break;
    }
    return false;
  }
  const double connect_s = std::chrono::duration<double>(Clock::now() - connect_start).count();
  rig.Fleet().SetFlood(true);
  // Warm-up frames are sent, then discarded by the Take below.
  std::this_thread::sleep_for(kWarmUp);
  rig.Receive().Take();
  // Stalls are reported as the rise over the measuring window and the flood shutdown after it.
  const std::size_t stalls_before = rig.Fleet().Stalls();
  const auto t0 = Clock::now();
  rig.Receive().SetMeasuring(true);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  rig.Receive().SetMeasuring(false);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  rig.Fleet().SetFlood(false);
  std::vector<std::int64_t> lat = rig.Receive().Take();
  // Only records received while measuring count, e.g. 30000 in 3.0 s gives 10000 frames/s.
  const double fps = static_cast<double>(lat.size()) / wall;
  const double p50 = PercentileUs(lat, kPercentile50);
  const double p99 = PercentileUs(lat, kPercentile99);
  std::printf("%4zu devices: %9.0f frames/s  latency p50 %8.1f us  p99 %8.1f us  (%zu frames, %zu stalls, connected in %.1fs)\n",
              devices, fps, p50, p99, lat.size(), rig.Fleet().Stalls() - stalls_before, connect_s);
  return !lat.empty();
}

bool RunIdle(std::size_t per_line, int seconds) {
  Rig rig(kIdleLines, per_line);
  const auto connect_start = Clock::now();
  if (!rig.WaitConnected()) {
    std::printf("idle: not all %zu devices connected within %llds (service side %zu, devices %zu)\n",
                kIdleLines * per_line, static_cast<long long>(kConnectDeadline.count()),
                rig.HostsConnected(), rig.Fleet().ConnectedCount());
    return false;
  }
  const double connect_s = std::chrono::duration<double>(Clock::now() - connect_start).count();
  // The status words and receipts that follow a connection are not idle.
  std::this_thread::sleep_for(kIdleSettle);
  const std::int64_t process0 = ProcessCpuNs();
  const std::int64_t sims0 = rig.Fleet().CpuNs();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::int64_t process1 = ProcessCpuNs();
  const std::int64_t sims1 = rig.Fleet().CpuNs();
  const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
  // Percent of one core, e.g. 30 ms of process CPU over 3 s gives 1%.
  const double process = static_cast<double>(process1 - process0) / wall_ns * kPercent;
  const double sims = static_cast<double>(sims1 - sims0) / wall_ns * kPercent;
  std::printf("idle, %zu lines x %zu connected devices (connected in %.1fs), over %.1fs:\n", kIdleLines,
              per_line, connect_s, wall_ns / kNsPerS);
  std::printf("  service side %6.2f%% of one core (process %6.2f%%, simulated devices' thread %6.2f%%)\n",
              process - sims, process, sims);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = kDefaultSeconds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      // Not checked here; the range test below rejects anything outside 1..kMaxSeconds, including
      // atoi's 0 for non-numbers.
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N]  (1..%d, per phase, default %d)\n", argv[0], kMaxSeconds,
                   kDefaultSeconds);
      return 2;
    }
  }
  if (seconds < 1 || seconds > kMaxSeconds) {
    std::fprintf(stderr, "--seconds must be 1..%d\n", kMaxSeconds);
    return 2;
  }
  std::printf("device load, loopback %s, %ds per phase; closed loop: one data packet in flight per device\n",
              kLoopback.c_str(), seconds);
  bool ok = true;
  try {
    // A failed phase does not stop the later ones, but an exception ends the whole run with 1.
    for (std::size_t n : kLatencyDeviceCounts) ok = RunLatency(n, seconds) && ok;
    for (std::size_t n : kIdleDevicesPerLine) ok = RunIdle(n, seconds) && ok;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return ok ? 0 : 1;
}
