/*
 * Helpers for tests that drive the real service over loopback: raw TCP sockets, a minimal HTTP
 * answer reader and XML-RPC request text. ServiceProcess starts the service as a child with fork
 * and execv and stops it in its destructor. ReadProcessFigures reads a process's figures from
 * /proc. WaitReady polls the service's port until it accepts connections, since the constructor
 * returns right after forking.
 */
#include "loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace kavor2::loopback {
namespace {

constexpr std::size_t kMaxHeaderLine = 16384;
constexpr auto kStartDeadline = std::chrono::seconds(20);
constexpr auto kStopDeadline = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(20);

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long StatusField(const std::string& status, const std::string& name) {
  // The name is searched with a leading newline and a trailing colon, so it matches only a whole
  // field name. The value starts two characters past the name, and strtol skips the whitespace
  // before it: "\nVmRSS:\t  1234 kB" gives 1234. A missing field gives 0.
  auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::strtol(status.c_str() + at + name.size() + 2, nullptr, 10);
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

std::uint16_t FreePort() {
  // Binding to port 0 makes the kernel pick a free port, read back by getsockname. The socket is
  // closed before returning, so the caller must bind the port anew.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

int ConnectRaw(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in addr = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  // With a zero timeout, poll reports only what is already pending. When the socket is readable,
  // recv giving 0 (end of stream) or -1 (error) means closed, while waiting data gives 1 and
  // false.
  if (::poll(&p, 1, 0) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

bool ReadHttpResponse(platform::TcpConnection& c, std::string& body, std::chrono::milliseconds timeout) {
  std::string line;
  std::size_t length = 0;
  for (;;) {
    if (!c.ReadLine(line, kMaxHeaderLine, timeout).ok()) return false;
    // An empty line ends the head. Without a Content-Length header, length stays 0 and no body is
    // read.
    if (line.empty()) break;
    constexpr std::string_view name = "Content-Length: ";
    if (line.starts_with(name)) length = std::strtoul(line.c_str() + name.size(), nullptr, 10);
  }
  return c.ReadExact(length, body, timeout).ok();
}

std::string CallText(const std::string& method, const std::string& params) {
  return "<?xml version=\"1.0\" encoding=\"Windows-1251\" ?>\r\n<methodCall>\r\n  <methodName>" + method +
         "</methodName>\r\n   <params>\r\n" + params + "   </params>\r\n</methodCall>\r\n";
}

std::string PostRequest(const std::string& body) {
  return "POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

ServiceProcess::ServiceProcess(const std::string& program, const std::filesystem::path& dir, std::uint16_t port,
                               rlim_t descriptor_limit, const std::vector<std::string>& extra)
    : port_(port) {
  std::vector<std::string> args = {program, "/port=" + std::to_string(port), "/noncrypt",
                                   "/datadir=" + dir.string(), "/eventlog=" + (dir / "events.log").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must stay unchanged until execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string out = (dir / "service.out").string();
  // The child must not write out what this process has buffered.
  std::fflush(stdout);
  pid_ = ::fork();
  // In the child, execv returns only on failure; _exit(127) then ends the child without running
  // this process's exit handlers.
  if (pid_ == 0) {
    if (descriptor_limit > 0) {
      rlimit limit{descriptor_limit, descriptor_limit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::unsetenv("NOTIFY_SOCKET");
    FILE* redirected = std::freopen(out.c_str(), "w", stdout);
    if (redirected != nullptr) ::dup2(STDOUT_FILENO, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
}

ServiceProcess::~ServiceProcess() {
  // A failed fork leaves pid_ at -1, so there is no child to stop.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + kStopDeadline;
  int status = 0;
  // Polled every 20 ms. After 30 s, SIGKILL and a blocking waitpid reap the child.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      std::printf("  (service did not stop in time; killed)\n");
      return;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

bool ServiceProcess::WaitReady() const {
  const auto end = std::chrono::steady_clock::now() + kStartDeadline;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt connects and closes at once, retrying every 20 ms for up to 20 s.
    const int fd = ConnectRaw(port_);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return false;
}

ProcessFigures ReadProcessFigures(pid_t pid) {
  ProcessFigures f;
  const std::string dir = "/proc/" + std::to_string(pid);
  // The leading newline lets StatusField find a field on the first line too.
  const std::string status = "\n" + ReadWhole(dir + "/status");
  f.hwm_kib = StatusField(status, "VmHWM");
  f.vm_peak_kib = StatusField(status, "VmPeak");
  f.rss_kib = StatusField(status, "VmRSS");
  f.threads = StatusField(status, "Threads");
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++f.fds;
  }
  const std::string stat = ReadWhole(dir + "/stat");
  // Fields after the command name, which is in parentheses and may hold spaces.
  auto close = stat.rfind(')');
  if (close != std::string::npos && close + 2 <= stat.size()) {
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15: user and system time in clock ticks.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
    }
    f.cpu_seconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return f;
}

}  // namespace kavor2::loopback
