#pragma once
// Raw client pieces for driving the real service over loopback from tests
// and benchmarks: free ports, plain sockets, HTTP answers read by their
// Content-Length, and a running process's figures from /proc.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/tcp.h"

namespace kavor2::loopback {

// A loopback TCP port nobody listens on right now; 0 when none was found.
std::uint16_t FreePort();

// A blocking socket connected to 127.0.0.1:port, or -1.
int ConnectRaw(std::uint16_t port);

// True when the peer has closed (or reset) the connection by now.
bool ClosedByPeer(int fd);

// Reads one HTTP answer's head and its Content-Length body.
bool ReadHttpResponse(platform::TcpConnection& c, std::string& body, std::chrono::milliseconds timeout);

// A plain XML-RPC call document; params are <param> elements, already text.
std::string CallText(const std::string& method, const std::string& params);
// The call as one HTTP POST request, without Content-MD5.
std::string PostRequest(const std::string& body);

// The real service as a child process on a loopback port, plain bodies, its
// data, event log and output (service.out) in dir; stopped with SIGTERM
// (killed when it does not stop within 30 s) when the object goes.
class ServiceProcess {
 public:
  // extra: more options; descriptor_limit 0 keeps the inherited limit.
  ServiceProcess(const std::string& program, const std::filesystem::path& dir, std::uint16_t port,
                 rlim_t descriptor_limit = 0, const std::vector<std::string>& extra = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Until the port accepts connections, at most 20 s.
  bool WaitReady() const;

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// A few figures of a running process.
struct ProcessFigures {
  long hwm_kib = 0;
  long vm_peak_kib = 0;  // address space, which thread stacks take
  long rss_kib = 0;
  long threads = 0;
  long fds = 0;
  double cpu_seconds = 0;  // user plus system
};
ProcessFigures ReadProcessFigures(pid_t pid);

}  // namespace kavor2::loopback
