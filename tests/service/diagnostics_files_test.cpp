// The capture file writer (pcapng blocks, mode 0600, size limit with one
// predecessor) and the metrics text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "service/capture_format.h"
#include "service/metrics_file.h"
#include "service/packet_capture.h"

namespace kavor2::service {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads four bytes as a little-endian value, lowest byte first: 04 03 02 01 gives 0x01020304. A
// uint8_t promotes to int, so only the top byte is cast to uint32_t; 0xB7 shifted left by 24 would
// not fit in an int. The caller must ensure that at + 3 is inside the vector.
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The block types of a pcapng file, checking that each block's two lengths agree.
std::vector<std::uint32_t> BlockTypes(const std::vector<std::uint8_t>& file) {
  // Each pcapng block starts with its type and its total length and ends with that length again,
  // so the smallest block is 12 bytes.
  std::vector<std::uint32_t> types;
  std::size_t at = 0;
  while (at + 12 <= file.size()) {
    const std::uint32_t length = U32(file, at + 4);
    EXPECT_EQ(length % 4, 0u);
    EXPECT_LE(at + length, file.size());
    // Stops on a length below 12 or one past the end. A length of 0 would never advance `at`, and
    // an overlong one would read past the vector.
    if (length < 12 || at + length > file.size()) break;
    EXPECT_EQ(U32(file, at + length - 4), length);
    types.push_back(U32(file, at));
    at += length;
  }
  // Landing exactly on the end means there are no trailing bytes and no truncated block.
  EXPECT_EQ(at, file.size());
  return types;
}

// Raw is 10 bytes long, which the encoding test counts on. Only the first byte of the device ID is
// set.
device::TCaptureRecord Datagram(std::int32_t line) {
  device::TCaptureRecord record;
  record.Time = std::chrono::system_clock::now();
  record.LineId = line;
  record.Device = device::DeviceId{0xB7, 0, 0, 0, 0, 0};
  record.Raw = {0xED, 0x9C, 0x22, 0x01, 1, 2, 3, 4, 5, 6};
  return record;
}

struct TempDirectory {
  // The directory is named after the process ID so parallel test processes use different
  // directories. The destructor removes it with its contents.
  fs::path path = fs::temp_directory_path() / ("k2diag-" + std::to_string(::getpid()));
  TempDirectory() { fs::create_directories(path); }
  ~TempDirectory() { fs::remove_all(path); }
};

TEST(CaptureFormat, HeaderFieldsAndBothPartsInPlace) {
  device::TCaptureRecord record = Datagram(3);
  record.Inspection.Plain = {0x03, 0x01, 0x02};
  record.Inspection.Auth = device::TCheck::Failed;
  record.Inspection.KeyCounter = 0x01020304;
  const std::vector<std::uint8_t> bytes = EncodeCaptureRecord(record);
  // The encoded record is the header followed by the 10 raw bytes and then the 3 plain bytes.
  ASSERT_EQ(bytes.size(), kCaptureHeaderSize + 10 + 3);
  EXPECT_EQ(bytes[0], 'K');
  EXPECT_EQ(bytes[3], kCaptureHeaderSize);
  EXPECT_EQ(U32(bytes, 8), 3u);
  // The device ID as its text reads: 0000000000B7.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 12, bytes.begin() + 18),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0xB7}));
  // The inspection fields sit at fixed offsets: Auth at 20, KeyCounter little-endian at 24, the
  // raw length at 30 and the plain length at 32.
  EXPECT_EQ(bytes[20], 2);
  EXPECT_EQ(U32(bytes, 24), 0x01020304u);
  EXPECT_EQ(bytes[30], 10);
  EXPECT_EQ(bytes[32], 3);
  // The raw bytes come right after the header, and the last plain byte ends the record.
  EXPECT_EQ(bytes[kCaptureHeaderSize], 0xED);
  EXPECT_EQ(bytes.back(), 0x02);
}

TEST(PacketCapture, WritesPcapngWithOneInterfacePerLineMode0600AndRotatesAtTheLimit) {
  TempDirectory dir;
  const fs::path file = dir.path / "site.pcapng";
  {
    // The text "an older capture" is 16 bytes long, which is the size the predecessor is checked
    // for.
    std::ofstream old(file);
    old << "an older capture";
  }
  TPacketCapture capture("kavor2srv", 4096);
  std::string error;
  ASSERT_TRUE(capture.Start(file, error)) << error;
  // The older file became the predecessor.
  EXPECT_EQ(fs::file_size(file.string() + ".1"), 16u);
  for (int i = 0; i < 80; ++i) capture.Write(Datagram(i % 2));
  capture.Stop();
  capture.Write(Datagram(0));  // after the stop: ignored
  const TCaptureStats stats = capture.Stats();
  EXPECT_FALSE(stats.Active);
  // The write after Stop is counted neither as a record nor as a drop.
  EXPECT_EQ(stats.Records + stats.Dropped, 80u);

  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask keeps only the permission bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((file.string() + ".1").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_LE(fs::file_size(file), 4096u);
  for (const fs::path& f : {file, fs::path(file.string() + ".1")}) {
    const std::vector<std::uint32_t> types = BlockTypes(ReadBytes(f));
    ASSERT_GE(types.size(), 4u) << f;
    EXPECT_EQ(types[0], 0x0A0D0D0Au);  // section header
    EXPECT_EQ(types[1], 1u);           // the first line's interface before its packets
    EXPECT_EQ(std::count(types.begin(), types.end(), 1u), 2) << "one interface per line";
  }
}

TEST(PacketCapture, AFileThatCannotBeMadeIsReported) {
  TPacketCapture capture("kavor2srv");
  std::string error;
  EXPECT_FALSE(capture.Start("/nonexistent-directory/site.pcapng", error));
  // A failed Start leaves the capture inactive and puts the path into the error text.
  EXPECT_NE(error.find("/nonexistent-directory/site.pcapng"), std::string::npos);
  EXPECT_FALSE(capture.Active());
}

TEST(MetricsText, FamiliesCarryHelpTypeAndEscapedLabels) {
  TServiceStatus status;
  status.Version = "1.0.2.0";
  TLineStatus line;
  line.Id = 2;
  line.Counts.PacketsIn = 7;
  line.Devices.push_back({"0000000000A1", {}, true});
  line.Devices[0].Counts.AuthErrors = 3;
  status.Lines.push_back(line);
  TSubscriberStatus s;
  s.Client = "Desk \"A\"\\1";
  s.Host = "127.0.0.1";
  s.Port = 9000;
  s.CallsQueued = 5;
  s.CallsSent = 3;
  s.CallsFailed = 1;
  status.Subscribers.push_back(s);
  TMetricsExtras extras;
  extras.CacheRows = 4;
  const std::string text = MetricsText(status, extras);
  for (const char* expected : {
           "# TYPE kavor2_line_packets_received_total counter\n",
           "kavor2_line_packets_received_total{line=\"2\"} 7\n",
           "kavor2_device_auth_errors_total{line=\"2\",device=\"0000000000A1\"} 3\n",
           "kavor2_line_devices_connected{line=\"2\"} 1\n",
           "kavor2_subscriber_calls_pending{subscriber=\"Desk \\\"A\\\"\\\\1\",callback=\"127.0.0.1:9000\"} 1\n",
           "kavor2_cache_rows 4\n",
           "# HELP kavor2_capture_active ",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Every sample's family was announced first.
  std::size_t at = 0;
  std::string family;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string row = text.substr(at, end - at);
    // A type row such as "# TYPE kavor2_line_packets_received_total counter" sets the family to
    // the word after "# TYPE ". Every later sample row, labels included, must start with that
    // family.
    if (row.starts_with("# TYPE ")) family = row.substr(7, row.find(' ', 7) - 7);
    if (!row.starts_with("#")) {
      EXPECT_TRUE(row.starts_with(family)) << row;
    }
    at = end + 1;
  }
}

}  // namespace
}  // namespace kavor2::service
