#pragma once
// TPacketCapture: writes the capture records of the lines to a pcapng file
// (pcapng.h, capture_format.h). Line threads hand records over through
// Write, which only queues them; a writer thread of its own does the disk
// I/O, so a slow disk never holds a line up. The queue is bounded: records
// that find it full are dropped and counted, and the count is written as a
// notice record when there is room again.
//
// The file is created with mode 0600 (it holds decrypted alarm data). When
// it would grow past the size limit it is renamed to FILE.1 (replacing the
// one before) and a new FILE is started, so a capture keeps at most about
// twice the limit on disk. Starting a capture also moves an existing FILE to
// FILE.1 first.
//
// Threads: Start, Stop and Stats on the service thread; Write on any.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/capture_tap.h"

namespace kavor2::service {

inline constexpr std::uint64_t kDefaultCaptureLimit = 64ULL * 1024 * 1024;
inline constexpr std::string_view kCapturePredecessorSuffix = ".1";

struct TCaptureStats {
  bool Active = false;
  std::filesystem::path File;
  std::uint64_t Records = 0;  // written since the process started
  std::uint64_t Dropped = 0;  // lost to a full queue or a failed write
};

class TPacketCapture final : public device::ICaptureWriter {
 public:
  static constexpr std::size_t kMaxQueuedRecords = 4096;

  explicit TPacketCapture(std::string application, std::uint64_t limit = kDefaultCaptureLimit,
                          std::size_t max_queued = kMaxQueuedRecords);
  ~TPacketCapture() override;
  TPacketCapture(const TPacketCapture&) = delete;
  TPacketCapture& operator=(const TPacketCapture&) = delete;

  // Opens the file and starts the writer; false with the reason when the
  // file cannot be made. A running capture is stopped first.
  bool Start(const std::filesystem::path& file, std::string& error);
  // Writes what is queued, closes the file, ends the writer. Records that
  // come in afterwards are ignored.
  void Stop();
  bool Active() const;
  TCaptureStats Stats() const;

  // Queues the record (any thread, never waits for the disk).
  void Write(device::TCaptureRecord record) override;

 private:
  void Run();
  // Appends the blocks of the records to the file, rotating at the limit.
  void WriteBatch(std::deque<device::TCaptureRecord>& batch, std::uint32_t dropped);
  bool OpenFile(std::string& error);
  void CloseFile();
  void Rotate();
  bool Flush(std::vector<std::uint8_t>& pending);
  std::uint32_t InterfaceOf(const device::TCaptureRecord& record, std::vector<std::uint8_t>& pending);

  const std::string application_;
  const std::uint64_t limit_;
  const std::size_t max_queued_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<device::TCaptureRecord> queue_;
  bool accepting_ = false;
  bool stopping_ = false;
  std::uint32_t dropped_since_notice_ = 0;
  std::uint64_t records_ = 0;
  std::uint64_t dropped_ = 0;
  std::filesystem::path file_;
  std::thread writer_;

  // The writer thread's own.
  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::map<std::int32_t, std::uint32_t> interfaces_;  // line ID (-1: notices) to interface ID
};

}  // namespace kavor2::service
