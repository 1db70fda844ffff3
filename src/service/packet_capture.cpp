/*
 * Queues capture records from any thread and writes them as pcapng blocks to one file, using a
 * writer thread of its own. Write only appends to a bounded deque under the mutex. Run takes the
 * whole deque and hands it to WriteBatch, which encodes the records, buffers the bytes and flushes
 * them to the file. Start opens the file before the writer exists, and Stop joins the writer
 * before closing the file, so fd_, file_size_ and interfaces_ are only ever used by one thread at
 * a time.
 */
#include "service/packet_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "service/capture_format.h"
#include "service/pcapng.h"

namespace kavor2::service {
namespace {

constexpr mode_t kCaptureFileMode = 0600;
// The interface of the capture's own notices.
constexpr std::int32_t kNoticeLine = -1;

// Continues after short writes and retries on EINTR. A result of 0 or any other error returns
// false, with an unknown part of the bytes already written.
bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// WriteBatch appends this record after a batch that had drops behind it. Kind and LineId both map
// it to the notice interface, and Raw holds the text, e.g. "12 records dropped: ..." for 12.
device::TCaptureRecord DropNotice(std::uint32_t dropped) {
  device::TCaptureRecord notice;
  notice.Time = std::chrono::system_clock::now();
  notice.Kind = device::TCaptureKind::Notice;
  notice.LineId = kNoticeLine;
  notice.Dropped = dropped;
  const std::string text = std::to_string(dropped) + " records dropped: the capture could not keep up";
  notice.Raw.assign(text.begin(), text.end());
  return notice;
}

}  // namespace

TPacketCapture::TPacketCapture(std::string application, std::uint64_t limit, std::size_t max_queued)
    : application_(std::move(application)), limit_(limit), max_queued_(max_queued) {}

TPacketCapture::~TPacketCapture() { Stop(); }

// Stop runs first, so the old writer is joined and its file closed before file_ changes. The
// rename's result is not checked; if FILE stays, O_TRUNC in OpenFile empties it. records_ and
// dropped_ carry over from earlier captures.
bool TPacketCapture::Start(const std::filesystem::path& file, std::string& error) {
  Stop();
  {
    std::lock_guard lock(mutex_);
    file_ = file;
  }
  std::error_code ignored;
  if (std::filesystem::exists(file, ignored)) {
    const std::string previous = file.string() + std::string(kCapturePredecessorSuffix);
    std::rename(file.c_str(), previous.c_str());
  }
  if (!OpenFile(error)) return false;
  {
    std::lock_guard lock(mutex_);
    accepting_ = true;
    stopping_ = false;
    dropped_since_notice_ = 0;
  }
  // std::thread throws std::system_error when it cannot start; the rollback makes Write ignore
  // records again.
  try {
    writer_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(mutex_);
      accepting_ = false;
    }
    CloseFile();
    error = e.what();
    return false;
  }
  return true;
}

// Also runs when no capture is active (from Start and the destructor): join is skipped without a
// thread. Run empties the queue before it returns, so records queued before this call are still
// written.
void TPacketCapture::Stop() {
  {
    std::lock_guard lock(mutex_);
    accepting_ = false;
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  CloseFile();
}

bool TPacketCapture::Active() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

TCaptureStats TPacketCapture::Stats() const {
  std::lock_guard lock(mutex_);
  return {accepting_, file_, records_, dropped_};
}

// When max_queued_ records are already waiting, the record is only counted, both in the total and
// in the count for the next notice.
void TPacketCapture::Write(device::TCaptureRecord record) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return;
    if (queue_.size() >= max_queued_) {
      ++dropped_since_notice_;
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(record));
  }
  wake_.notify_one();
}

// The mutex is held only to wait and to take the queue together with the drop count. The disk I/O
// runs unlocked, so Write never waits on it. With stopping_ set, the loop goes on until the queue
// is empty.
void TPacketCapture::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty() && stopping_) return;
    std::deque<device::TCaptureRecord> batch;
    batch.swap(queue_);
    const std::uint32_t dropped = std::exchange(dropped_since_notice_, 0);
    lock.unlock();
    WriteBatch(batch, dropped);
    lock.lock();
  }
}

void TPacketCapture::WriteBatch(std::deque<device::TCaptureRecord>& batch, std::uint32_t dropped) {
  if (dropped != 0) batch.push_back(DropNotice(dropped));
  std::vector<std::uint8_t> pending;
  std::uint64_t written = 0;
  std::uint64_t lost = 0;
  for (const device::TCaptureRecord& record : batch) {
    if (fd_ < 0) {
      ++lost;
      continue;
    }
    const std::uint32_t interface_id = InterfaceOf(record, pending);
    const pcapng::Bytes block = pcapng::EnhancedPacket(interface_id, record.Time, EncodeCaptureRecord(record));
    // Example: limit 100, file_size_ 90, nothing pending, block 20: 110 > 100 and 90 > 0, so the
    // file rotates before the block is written.
    if (file_size_ + pending.size() + block.size() > limit_ && file_size_ + pending.size() > 0) {
      if (!Flush(pending)) lost += 1;
      Rotate();
      if (fd_ < 0) {
        ++lost;
        continue;
      }
      // The new file names the line's interface again.
      const std::uint32_t again = InterfaceOf(record, pending);
      // The block built before the rotation is discarded because its interface ID came from the
      // old file's table.
      const pcapng::Bytes moved = pcapng::EnhancedPacket(again, record.Time, EncodeCaptureRecord(record));
      pending.insert(pending.end(), moved.begin(), moved.end());
    } else {
      pending.insert(pending.end(), block.begin(), block.end());
    }
    ++written;
  }
  if (!Flush(pending)) {
    lost += written;
    written = 0;
  }
  std::lock_guard lock(mutex_);
  records_ += written;
  dropped_ += lost;
}

// pending is cleared on failure too, so the same bytes are never written twice; file_size_ grows
// only by bytes actually written.
bool TPacketCapture::Flush(std::vector<std::uint8_t>& pending) {
  if (pending.empty()) return true;
  const bool ok = fd_ >= 0 && WriteAll(fd_, pending);
  if (ok) file_size_ += pending.size();
  pending.clear();
  return ok;
}

std::uint32_t TPacketCapture::InterfaceOf(const device::TCaptureRecord& record, std::vector<std::uint8_t>& pending) {
  const std::int32_t line = record.Kind == device::TCaptureKind::Notice ? kNoticeLine : record.LineId;
  const auto found = interfaces_.find(line);
  if (found != interfaces_.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(interfaces_.size());
  interfaces_.emplace(line, id);
  std::string name;
  std::string description;
  if (line == kNoticeLine) {
    name = "kavor2";
    description = "notices of the capture";
  } else {
    name = "line " + std::to_string(line);
    description = std::string(record.SerialLine ? "serial" : "Ethernet") + " line " + std::to_string(line);
  }
  const pcapng::Bytes block = pcapng::InterfaceDescription(pcapng::kLinkTypeUser0, name, description);
  pending.insert(pending.end(), block.begin(), block.end());
  return id;
}

bool TPacketCapture::OpenFile(std::string& error) {
  std::filesystem::path file;
  {
    std::lock_guard lock(mutex_);
    file = file_;
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, kCaptureFileMode);
  if (fd < 0) {
    error = file.string() + ": " + std::strerror(errno);
    return false;
  }
  // A file that was there already keeps its mode through O_CREAT.
  ::fchmod(fd, kCaptureFileMode);
  fd_ = fd;
  file_size_ = 0;
  interfaces_.clear();
  std::vector<std::uint8_t> header = pcapng::SectionHeader(application_);
  if (!Flush(header)) {
    error = file.string() + ": " + std::strerror(errno);
    CloseFile();
    return false;
  }
  return true;
}

void TPacketCapture::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TPacketCapture::Rotate() {
  CloseFile();
  std::filesystem::path file;
  {
    std::lock_guard lock(mutex_);
    file = file_;
  }
  const std::string previous = file.string() + std::string(kCapturePredecessorSuffix);
  std::rename(file.c_str(), previous.c_str());
  std::string ignored;
  OpenFile(ignored);  // a failure leaves no file: the rest is counted as dropped
}

}  // namespace kavor2::service
