/*
 * Runs one worker thread of a line. Resume starts a std::thread on Run, which calls Execute once,
 * reports anything it throws through the line, and then sets finished_ under the mutex. Terminate
 * sets the flag and wakes both kinds of wait: the condition variable used by the pauses, and the
 * line's wake signal used by WaitForWork. TerminateAndWait waits for finished_ and then joins.
 */
#include "device/line_thread.h"

#include "device/lines.h"

namespace kavor2::device {

// Keeps its own reference to the line's wake signal, which the line's other thread shares.
TAbstractThread::TAbstractThread(TLine& line) : line_(line), wake_(line.WakeSignal()) {}

// Last resort only: by this point a derived object's members are already gone.
TAbstractThread::~TAbstractThread() { TerminateAndWait(); }

bool TAbstractThread::Suspended() const {
  std::lock_guard lock(mutex_);
  return !started_;
}

void TAbstractThread::Resume() {
  std::lock_guard lock(mutex_);
  if (started_) return;
  // Started only once the std::thread exists, so a failed creation leaves
  // the thread suspended and a later Resume may try again.
  thread_ = std::thread([this] { Run(); });
  started_ = true;
}

void TAbstractThread::Terminate() {
  {
    std::lock_guard lock(mutex_);
    terminated_ = true;
  }
  // Both wakes are needed: a pause waits on changed_, while WaitForWork sleeps on the wake signal.
  changed_.notify_all();
  wake_->Notify();
}

bool TAbstractThread::Terminated() const {
  std::lock_guard lock(mutex_);
  return terminated_;
}

bool TAbstractThread::Finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TAbstractThread::TerminateAndWait() {
  Terminate();
  std::unique_lock lock(mutex_);
  // A thread that never started would never set finished_, so waiting here would never end.
  if (!started_) return;
  changed_.wait(lock, [this] { return finished_; });
  lock.unlock();
  // join_mutex_ keeps two waiters from both joining; the second finds the thread no longer
  // joinable.
  std::lock_guard join(join_mutex_);
  if (thread_.joinable()) thread_.join();
}

bool TAbstractThread::PauseOrTerminated(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  // Returns the flag, so a timeout and a termination request both leave with the same answer.
  changed_.wait_for(lock, pause, [this] { return terminated_; });
  return terminated_;
}

bool TAbstractThread::PauseUntilOrTerminated(TWakeSignal::Clock::time_point until) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [this] { return terminated_; });
  return terminated_;
}

void TAbstractThread::WaitForWork(TWakeSignal::Clock::time_point deadline) {
  // wake_seen_ carries over between calls, so a notification given during the last pass makes this
  // return at once.
  if (Terminated()) return;
  wake_->WaitUntil(wake_seen_, deadline);
}

void TAbstractThread::Run() {
  try {
    Execute();
  } catch (const std::exception& e) {
    // A line thread never takes the process down; the line stops, and says
    // so.
    line_.ReportFailed(e.what());
  } catch (...) {
    line_.ReportFailed("unknown error");
  }
  {
    std::lock_guard lock(mutex_);
    // Set only after Execute and its failure report, so TerminateAndWait never joins a run that is
    // still reporting.
    finished_ = true;
  }
  changed_.notify_all();
}

}  // namespace kavor2::device
