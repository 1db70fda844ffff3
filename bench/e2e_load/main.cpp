// End-to-end figures: the real kavor2srv (cache on), simulated devices (k2sim's
// device code on one thread of this process) on one Ethernet line, and a small
// callback server of this process that owns them with GetEvent on. Each frame
// is an event frame that qualifies for the cache and carries its device and
// sequence number, so the time from the device's send to the data call's
// arrival at the callback server is measured frame by frame.
//  1. 100 devices x 5 frames/s (or --devices N x --rate R): p50, p99, frames
//     lost.
//  2. The total rate one line sustains: rates doubling from 500 frames/s until
//     the line falls behind (fewer than 99% of the frames delivered within the
//     phase plus 1 s, or p99 above 100 ms); the highest rate it kept up with.
// Loopback only; every phase is bounded in time. Run it in a network namespace
// with only loopback up.
// Usage: bench_e2e_load [--seconds N] [--program PATH] [--casheoff]
//                       [--devices N] [--rate R] [--no-search]
// (--casheoff runs the service without its cache, for comparison;
// --no-search skips phase 2)
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/id_key_text.h"
#include "device/udp_socket.h"
#include "k2sim/k2sim_udp_device.h"
#include "loopback_peer.h"
#include "platform/tcp.h"
#include "xmlrpc/rpc_parsers.h"

namespace {

using namespace kavor2;
using Clock = std::chrono::steady_clock;
using device::Bytes;
namespace fs = std::filesystem;

constexpr int kDefaultSeconds = 5;
constexpr int kMaxSeconds = 600;
constexpr std::size_t kDefaultDevices = 100;
constexpr std::size_t kMaxDevices = 1000;
constexpr double kDefaultRatePerDevice = 5.0;
constexpr double kFirstRate = 500.0;
constexpr double kMaxRate = 64000.0;
constexpr double kKeptUpShare = 0.99;
constexpr double kKeptUpP99Ms = 100.0;
constexpr auto kDrain = std::chrono::seconds(1);
constexpr auto kConnectDeadline = std::chrono::seconds(30);
constexpr std::chrono::milliseconds kIoDeadline{10000};
constexpr int kPollMs = 1;
constexpr std::size_t kMaxHead = 65536;
// Frame content: an event kind the cache keeps, the device, the sequence.
constexpr std::uint8_t kEventKind = 0x05;
constexpr std::size_t kContentSize = 7;
constexpr std::uint8_t kIdMark0 = 0x4B;
constexpr std::uint8_t kIdMark1 = 0x45;
constexpr double kNsPerMs = 1e6;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Stored order, least significant byte first.
device::DeviceId SimId(std::size_t index) {
  return {static_cast<std::uint8_t>(index & 0xFF), static_cast<std::uint8_t>(index >> 8), 0x00, 0x00, kIdMark1,
          kIdMark0};
}

double PercentileMs(std::vector<std::int64_t> ns, double p) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  return static_cast<double>(ns[static_cast<std::size_t>(p * static_cast<double>(ns.size() - 1))]) / kNsPerMs;
}

// Send times by device and sequence number; the device thread writes, the
// callback server's threads read.
class SendTimes {
 public:
  explicit SendTimes(std::size_t devices) : slots_(devices * kSlots) {}
  static constexpr std::size_t kSlots = 1 << 16;
  void Set(std::size_t device, std::uint32_t seq, std::int64_t ns) { slots_[Slot(device, seq)].store(ns); }
  std::int64_t Get(std::size_t device, std::uint32_t seq) const { return slots_[Slot(device, seq)].load(); }

 private:
  static std::size_t Slot(std::size_t device, std::uint32_t seq) { return device * kSlots + (seq % kSlots); }
  std::vector<std::atomic<std::int64_t>> slots_;
};

// The owner's callback server: answers every call with true and measures the
// data calls.
class CallbackServer {
 public:
  explicit CallbackServer(const SendTimes& times) : times_(times) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("callback server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~CallbackServer() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without the lock: a worker may be measuring a last call.
    for (std::thread& t : workers_) t.join();
    ::close(listener_);
  }
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  std::uint16_t Port() const { return port_; }
  // Latencies of the data calls since the last Take, and their count.
  std::vector<std::int64_t> Take() {
    std::lock_guard lock(mutex_);
    return std::move(latencies_);
  }

 private:
  void Accept() {
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    platform::TcpConnection c(fd);
    const std::string answer =
        "<?xml version=\"1.0\"?>\r\n<methodResponse><params><param><value><boolean>1</boolean></value></param>"
        "</params></methodResponse>\r\n";
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                 std::to_string(answer.size()) + "\r\n\r\n" + answer;
    xmlrpc::TRpcServerParser parser;
    for (;;) {
      std::string line;
      std::size_t length = 0;
      std::size_t head = 0;
      bool ok = true;
      for (;;) {
        if (!c.ReadLine(line, kMaxHead, std::nullopt).ok()) return;
        head += line.size();
        if (line.empty() || head > kMaxHead) break;
        if (line.rfind("Content-Length:", 0) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
      }
      std::string body;
      if (!c.ReadExact(length, body, kIoDeadline).ok()) return;
      try {
        parser.Parse(body);
        if (parser.MethodName() == "Data" && parser.Params().size() >= 2) Measure(parser.Params()[1].AsString());
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok || !c.WriteAll(response).ok()) return;
    }
  }

  // The frame as the service sends it: its length byte, then the content.
  void Measure(const std::string& hex) {
    const std::int64_t now = NowNs();
    if (hex.size() != 2 * (kContentSize + 1)) return;
    const auto byte = [&hex](std::size_t i) {
      return static_cast<std::uint32_t>(std::strtoul(hex.substr(2 * (i + 1), 2).c_str(), nullptr, 16));
    };
    const std::size_t device = byte(1) << 8 | byte(2);
    const std::uint32_t seq = byte(3) << 24 | byte(4) << 16 | byte(5) << 8 | byte(6);
    const std::int64_t sent = times_.Get(device, seq);
    std::lock_guard lock(mutex_);
    latencies_.push_back(now - sent);
  }

  const SendTimes& times_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::vector<std::int64_t> latencies_;
};

// One API connection; the subscriber lives as long as it.
class Api {
 public:
  explicit Api(std::uint16_t port) {
    if (!platform::TcpConnection::Connect("127.0.0.1", port, kIoDeadline, c_).ok()) {
      throw std::runtime_error("cannot reach the service");
    }
  }
  // The result, or an exception with the fault.
  xmlrpc::TRpcResult Call(const std::string& method, const std::string& params) {
    std::string body;
    if (!c_->WriteAll(loopback::PostRequest(loopback::CallText(method, params))).ok() ||
        !loopback::ReadHttpResponse(*c_, body, kIoDeadline)) {
      throw std::runtime_error(method + ": no answer");
    }
    xmlrpc::TRpcClientParser parser;
    parser.Parse(body);
    if (parser.Result().DataType() == xmlrpc::rdtError) {
      throw std::runtime_error(method + ": fault " + parser.Result().ErrorMsg());
    }
    return parser.Result();
  }

 private:
  std::unique_ptr<platform::TcpConnection> c_;
};

std::string Param(const std::string& type, const std::string& value) {
  return "    <param><value><" + type + ">" + value + "</" + type + "></value></param>\r\n";
}
std::string S(const std::string& v) { return Param("string", v); }
std::string I(long v) { return Param("int", std::to_string(v)); }
std::string B(bool v) { return Param("boolean", v ? "1" : "0"); }

// The simulated devices on one thread, sending numbered event frames at a
// total rate spread evenly over the devices.
class Fleet {
 public:
  Fleet(std::size_t devices, std::uint16_t line_port, SendTimes& times) : times_(times) {
    sockaddr_in service{};
    service.sin_family = AF_INET;
    service.sin_port = htons(line_port);
    inet_pton(AF_INET, "127.0.0.1", &service.sin_addr);
    for (std::size_t i = 0; i < devices; ++i) {
      k2sim::TUdpSimConfig config;
      config.Id = SimId(i);
      config.Service = service;
      auto socket = device::UdpSocket::Bind("127.0.0.1", 0);
      sockaddr_in bound{};
      socklen_t len = sizeof bound;
      ::getsockname(socket->Descriptor(), reinterpret_cast<sockaddr*>(&bound), &len);
      ports_.push_back(ntohs(bound.sin_port));
      sims_.push_back(std::make_unique<k2sim::TUdpSimDevice>(config, std::move(socket),
                                                             [](const device::DeviceId&, const std::string&, const Bytes&) {}));
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Fleet() {
    stop_ = true;
    thread_.join();
  }
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  int Port(std::size_t i) const { return ports_[i]; }
  bool AllConnected() const { return connected_.load() == sims_.size(); }
  // Frames per second over all devices; 0 stops sending.
  void SetRate(double per_second) { rate_ = per_second; }
  std::uint64_t Sent() const { return sent_.load(); }

 private:
  void Run() {
    std::vector<pollfd> fds;
    for (const auto& s : sims_) fds.push_back({s->Descriptor(), POLLIN, 0});
    const auto start = Clock::now();
    double owed = 0;  // frames due but not yet sent
    auto last = start;
    std::size_t next = 0;
    while (!stop_) {
      ::poll(fds.data(), fds.size(), kPollMs);
      const auto now = Clock::now();
      const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      std::size_t connected = 0;
      for (std::size_t i = 0; i < sims_.size(); ++i) {
        if (fds[i].revents & POLLIN) sims_[i]->ReceiveAll(ms);
        sims_[i]->Poll(ms);
        if (sims_[i]->Connected()) ++connected;
      }
      connected_ = connected;
      const double rate = rate_.load();
      owed = rate > 0 ? owed + rate * std::chrono::duration<double>(now - last).count() : 0;
      last = now;
      for (; owed >= 1; owed -= 1) {
        const std::size_t d = next++ % sims_.size();
        const std::uint32_t seq = ++seq_;
        times_.Set(d, seq, NowNs());
        sims_[d]->SendData({kEventKind, static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d & 0xFF),
                            static_cast<std::uint8_t>(seq >> 24), static_cast<std::uint8_t>(seq >> 16),
                            static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq)});
        ++sent_;
      }
    }
  }

  SendTimes& times_;
  std::vector<std::unique_ptr<k2sim::TUdpSimDevice>> sims_;
  std::vector<int> ports_;
  std::atomic<bool> stop_{false};
  std::atomic<double> rate_{0};
  std::atomic<std::size_t> connected_{0};
  std::atomic<std::uint64_t> sent_{0};
  std::uint32_t seq_ = 0;
  std::thread thread_;
};

struct Phase {
  std::uint64_t sent = 0;
  std::size_t delivered = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Phase RunPhase(Fleet& fleet, CallbackServer& server, double rate, int seconds) {
  server.Take();
  const std::uint64_t before = fleet.Sent();
  fleet.SetRate(rate);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  fleet.SetRate(0);
  Phase p;
  p.sent = fleet.Sent() - before;
  std::this_thread::sleep_for(kDrain);
  std::vector<std::int64_t> lat = server.Take();
  p.delivered = lat.size();
  p.p50 = PercentileMs(lat, 0.50);
  p.p99 = PercentileMs(lat, 0.99);
  p.max = PercentileMs(lat, 1.0);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = kDefaultSeconds;
  std::string program = K2_SERVICE_PROGRAM;
  std::vector<std::string> options;
  std::size_t devices = kDefaultDevices;
  double rate_per_device = kDefaultRatePerDevice;
  bool search = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--casheoff") {
      options.push_back("/casheoff");
    } else if (arg == "--devices" && i + 1 < argc) {
      devices = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--rate" && i + 1 < argc) {
      rate_per_device = std::strtod(argv[++i], nullptr);
    } else if (arg == "--no-search") {
      search = false;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds N] [--program PATH] [--casheoff] [--devices N] [--rate R] [--no-search]\n",
                   argv[0]);
      return 2;
    }
  }
  if (seconds < 1 || seconds > kMaxSeconds || devices < 1 || devices > kMaxDevices || !(rate_per_device > 0)) {
    std::fprintf(stderr, "--seconds must be 1..%d, --devices 1..%zu, --rate above 0\n", kMaxSeconds, kMaxDevices);
    return 2;
  }
  try {
    char pattern[] = "/tmp/k2-e2e-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
    const fs::path dir = pattern;
    const std::uint16_t port = loopback::FreePort();
    int ok = 0;
    {
      loopback::ServiceProcess service(program, dir, port, 0, options);
      if (!service.WaitReady()) throw std::runtime_error("the service did not start");
      SendTimes times(devices);
      CallbackServer server(times);
      Api api(port);
      const std::string cert = api.Call("AddMessageSubscriber", I(server.Port()) + S("bench") + S("Data") + S("State"))
                                   .AsString();
      sockaddr_in bound{};
      socklen_t len = sizeof bound;
      auto probe = device::UdpSocket::Bind("0.0.0.0", 0);
      ::getsockname(probe->Descriptor(), reinterpret_cast<sockaddr*>(&bound), &len);
      const std::uint16_t line_port = ntohs(bound.sin_port);
      probe.reset();
      const int line = api.Call("AddLine", S(cert) + S("ETHERNET") + I(line_port) + B(false) + B(false) + I(0))
                           .AsInteger();
      Fleet fleet(devices, line_port, times);
      for (std::size_t i = 0; i < devices; ++i) {
        // MAC, GetEvent, GetCmd, PrimaryID, Host, Port, PrimaryIP, PrimaryPort
        api.Call("AddDevice", S(cert) + I(line) + S(device::IdToText(SimId(i))) + B(true) + B(false) + B(true) +
                                  S("127.0.0.1") + I(fleet.Port(i)) + B(true) + B(true));
      }
      const auto connect_start = Clock::now();
      while (!fleet.AllConnected() && Clock::now() - connect_start < kConnectDeadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!fleet.AllConnected()) throw std::runtime_error("not every device connected");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::printf("end to end: kavor2srv with the cache %s, %zu devices on one Ethernet line, event frames,\n"
                  "owner with GetEvent; device send -> data call at the owner's callback server\n",
                  options.empty() ? "on" : "off", devices);
      const Phase steady = RunPhase(fleet, server, static_cast<double>(devices) * rate_per_device, seconds);
      std::printf("  %zu devices x %.0f frames/s: p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%llu sent, %zu delivered)\n",
                  devices, rate_per_device, steady.p50, steady.p99, steady.max,
                  static_cast<unsigned long long>(steady.sent), steady.delivered);
      double kept = 0;
      for (double rate = kFirstRate; search && rate <= kMaxRate; rate *= 2) {
        const Phase p = RunPhase(fleet, server, rate, seconds);
        const bool kept_up = static_cast<double>(p.delivered) >= kKeptUpShare * static_cast<double>(p.sent) &&
                             p.p99 <= kKeptUpP99Ms;
        std::printf("  %6.0f frames/s offered: %8.0f delivered/s  p50 %7.2f ms  p99 %8.2f ms  %s\n", rate,
                    static_cast<double>(p.delivered) / seconds, p.p50, p.p99, kept_up ? "kept up" : "fell behind");
        if (!kept_up) break;
        kept = rate;
      }
      if (search) std::printf("  highest total rate kept up with on one line: %.0f frames/s\n", kept);
      ok = steady.delivered > 0 ? 0 : 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ok;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
}
