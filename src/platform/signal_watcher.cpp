/*
 * Turns the control signals into handler calls on a thread of their own. The constructor opens a
 * signalfd for the signal set and an eventfd for stopping, then starts Watch, which polls both.
 * Each signal read is matched to one handler and run there. The destructor signals the eventfd,
 * joins the thread and closes both descriptors.
 */
#include "platform/signal_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kavor2::platform {
namespace {

// The blocking mask and the signalfd both use this one set, so every signal that is blocked is
// also read.
sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTSTP);
  sigaddset(&set, SIGCONT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  return set;
}

[[noreturn]] void ThrowErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

void SignalWatcher::BlockControlSignals() {
  sigset_t set = ControlSignals();
  // pthread_sigmask returns its error code instead of setting errno, so err is thrown here and
  // ThrowErrno is not used.
  int err = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_sigmask");
}

SignalWatcher::SignalWatcher(Handlers handlers) : handlers_(std::move(handlers)) {
  sigset_t set = ControlSignals();
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd_ < 0) ThrowErrno("signalfd");
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(signal_fd_);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
  try {
    // A constructor that throws gets no destructor, so both descriptors are closed here before
    // rethrowing.
    thread_ = std::thread([this] { Watch(); });
  } catch (...) {
    ::close(signal_fd_);
    ::close(stop_fd_);
    throw;
  }
}

SignalWatcher::~SignalWatcher() {
  std::uint64_t one = 1;
  // The write is retried only on EINTR. It wakes Watch so that the join can return.
  while (::write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(signal_fd_);
  ::close(stop_fd_);
}

void SignalWatcher::Watch() {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop check comes before signals, so a stop wins over a signal that is ready in the same
    // pass.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    ssize_t n = ::read(signal_fd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    const std::function<void()>* handler = nullptr;
    switch (static_cast<int>(info.ssi_signo)) {
      case SIGTERM:
      case SIGINT: handler = &handlers_.OnStop; break;
      case SIGTSTP: handler = &handlers_.OnPause; break;
      case SIGCONT: handler = &handlers_.OnResume; break;
      case SIGUSR1: handler = &handlers_.OnReport; break;
      case SIGUSR2: handler = &handlers_.OnCapture; break;
      default: break;
    }
    if (handler != nullptr && *handler) {
      try {
        (*handler)();
      } catch (...) {
        // A failing handler must not end signal handling.
      }
    }
  }
}

}  // namespace kavor2::platform
