/*
 * Implements test doubles that record what the service does instead of acting on it, plus helpers
 * that drive an event loop and an XML-RPC server. Recorded data is guarded by a mutex, and each
 * new entry notifies a condition variable so that a waiting test thread wakes and rechecks. The
 * callback server builds and destroys its XML-RPC server on its own loop thread through Sync, and
 * the server's handlers record into the same locked list that test threads read. The port helpers
 * pick ports by probing whether they can be opened now.
 */
#include "service/host_test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/guid.h"
#include "platform/tcp.h"
#include "service/delivery.h"
#include "service/host_window_port.h"
#include "subscribers/subscribers_info.h"
#include "xmlrpc/rpc_parsers.h"

namespace kavor2::service::testing {

void RecordingLog::Write(std::string_view text) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.emplace_back(text);
  // Notifying after every append lets WaitFor recheck its predicate against the new entry.
  changed_.notify_all();
}

std::vector<std::string> RecordingLog::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

int RecordingLog::CountStartingWith(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& e : entries_) n += e.starts_with(prefix) ? 1 : 0;
  return n;
}

bool RecordingLog::WaitFor(const std::string& prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before waiting, so an entry written before the call returns true at
  // once. False means the timeout passed with no match.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& e : entries_) {
      if (e.starts_with(prefix)) return true;
    }
    return false;
  });
}

bool RecordingPoster::Post(std::uint32_t msg, std::unique_ptr<HostRecord> record) {
  PostedMessage m;
  m.msg = msg;
  // Only the two known record kinds fill extra fields. Any other record, or none, keeps only the
  // message number. The record is destroyed on return, and the post always counts as successful.
  if (auto* endpoint = dynamic_cast<TClientRecInfo*>(record.get())) {
    m.ip = endpoint->IP;
    m.port = endpoint->Port;
  } else if (auto* state = dynamic_cast<TStateRecord*>(record.get())) {
    m.subject = state->Message.Subject;
    m.owner = state->Message.Owner;
  }
  posted.push_back(m);
  return true;
}

void RecordingPoster::PostLineUnlocked(subscribers::TUnlockNotice notice) {
  // Unlock notices go through Post as state records, so they are kept like any other posted
  // message, with the kind telling a line from a device.
  Post(WM_LINE_UNLOCKED, std::make_unique<TStateRecord>(UnlockRecord(device::kStateKindLine, std::move(notice))));
}

void RecordingPoster::PostDeviceUnlocked(subscribers::TUnlockNotice notice) {
  Post(WM_DEVICE_UNLOCKED, std::make_unique<TStateRecord>(UnlockRecord(device::kStateKindDevice, std::move(notice))));
}

// loop_ is declared before thread_, so the loop exists before the thread starts running it.
LoopThread::LoopThread() : thread_([this] { loop_.Run(); }) {}

LoopThread::~LoopThread() {
  // Stop comes first: the thread's only work is loop_.Run, so join can return only after Run does.
  loop_.Stop();
  thread_.join();
}

void LoopThread::Sync(const std::function<void()>& fn) {
  // Call<bool> is used to wait for the result, and the bool is discarded. fn is captured by
  // reference, which holds only while Call waits.
  loop_.Call<bool>([&] {
    fn();
    return true;
  });
}

xmlrpc::TRpcResult Call(xmlrpc::TRpcServer& server, const std::string& method, const std::vector<Param>& params,
                        const std::string& ip, std::int32_t port) {
  xmlrpc::TRpcFunction call;
  call.SetObjectMethod(method);
  for (const Param& p : params) {
    // Each alternative of the variant goes to the AddItem overload for its type.
    std::visit([&](const auto& value) { call.AddItem(value); }, p);
  }
  xmlrpc::TRpcClientParser parser;
  // The ip and port are handed to the executor as the caller's address, so methods that identify
  // subscribers by caller see these values.
  parser.Parse(server.ExecuteRequest(call.GetRequestXML(), ip, port));
  return parser.Result();
}

CallbackServer::CallbackServer() {
  thread_.Sync([this] {
    // The server is made on the loop thread that will serve it.
    server_ = std::make_unique<xmlrpc::TRpcServer>(thread_.loop());
    for (const char* name : {"Data", "State", "Ping"}) {
      server_->Methods().Add(name, [this](const std::string& method, xmlrpc::TRpcParams& params,
                                          xmlrpc::TRpcFunction&, xmlrpc::TRpcStruct&) {
        Received r{method, {}};
        // Integers are recorded as decimal text, and every other parameter through AsString.
        for (const auto& p : params) r.params.push_back(p.IsInteger() ? std::to_string(p.AsInteger()) : p.AsString());
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(r));
        arrived_.notify_all();
      });
    }
    // Port 0 lets the system choose, and the chosen port is read back once the server is active.
    server_->SetListenPort(0);
    server_->SetActive(true);
    port_ = server_->BoundPort();
  });
}

CallbackServer::~CallbackServer() {
  // The server is destroyed on its loop thread before the members go. thread_ is destroyed last
  // and stops the loop.
  thread_.Sync([this] { server_.reset(); });
}

std::vector<CallbackServer::Received> CallbackServer::WaitForCalls(std::size_t count,
                                                                   std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // After a timeout this returns fewer than `count` calls, so callers must check the size.
  arrived_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
  return calls_;
}

std::vector<CallbackServer::Received> CallbackServer::Calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

device::TSessionEnvironment QuietLoopback() {
  device::TSessionEnvironment environment;
  environment.LocalAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
  environment.Threads = {};
  return environment;
}

void RouteCallResults(subscribers::TSubscribersInfo& registry, TDelivery& delivery) {
  // delivery is captured by reference, so it must outlive any call result the registry reports.
  registry.Subscribers().OnCallResult = [&delivery](xmlrpc::TRpcClient& c, const std::string& g, const std::string& m,
                                                    const std::string& h, const xmlrpc::IRpcResult& r,
                                                    std::int32_t p) { delivery.OnCallResult(c, g, m, h, r, p); };
  registry.Subscribers().OnCallError = [&delivery](const std::exception* e, const std::string& g,
                                                   const std::string& m, const std::string& h, std::int32_t p,
                                                   std::int32_t id) { delivery.OnCallError(e, g, m, h, p, id); };
}

subscribers::TSubscriber& AddLoopbackSubscriber(subscribers::TSubscribersInfo& registry, const std::string& name,
                                                std::int32_t connection_port, std::int32_t callback_port) {
  subscribers::TSubscriber& s = registry.Subscribers().AddSubscriber();
  s.SetClientName(name);
  s.MethodData = "Data";
  s.MethodState = "State";
  // Each subscriber gets a new certificate, so two subscribers added by name never share one.
  s.Certificate = platform::NewGuid();
  s.ConnectionIP = "127.0.0.1";
  s.ConnectionPort = connection_port;
  s.SetCallback("127.0.0.1", callback_port);
  return s;
}

std::int32_t DeadPort() {
  platform::TcpListener probe;
  // Returns 0 when no listener could be opened.
  if (!probe.Open(0).ok()) return 0;
  return probe.Port();
}

namespace {

bool UdpPortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  // The zeroed address binds the wildcard address, so success means the port is free on every
  // local address at this moment. The socket is closed at once.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::int32_t FreeUdpPortRun(int count) {
  constexpr int kFirst = 20000;
  constexpr int kLast = 32000;  // the ephemeral range starts at 32768
  // count must be between 1 and 12000 so that slots is not zero. With 200, slots is 60, and
  // process ID 12345 starts at slot 45, which is base 29000 and ports 29000 to 29199.
  const int slots = (kLast - kFirst) / count;
  // Every slot is tried once, wrapping around, and an inner loop stops at the first port that is
  // taken.
  for (int tries = 0, slot = ::getpid() % slots; tries < slots; ++tries, slot = (slot + 1) % slots) {
    const int base = kFirst + slot * count;
    bool free = true;
    for (int p = base; p < base + count && free; ++p) free = UdpPortFree(p);
    if (free) return base;
  }
  // When no run is free, kFirst is returned without a check.
  return kFirst;
}

}  // namespace kavor2::service::testing
