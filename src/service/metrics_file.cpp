/*
 * Renders a TServiceStatus and its extras as Prometheus exposition text. MetricsText walks the
 * status once per metric and writes, for each one, a HELP and TYPE pair followed by one sample per
 * line, device or subscriber. All of it goes through a single TExposition buffer, and the finished
 * string is taken out at the end. The eight traffic counters come from one table of member
 * pointers, so lines and devices share the same suffixes and help texts. Every label value passes
 * through MetricsLabelValue.
 */
#include "service/metrics_file.h"

#include <functional>
#include <vector>

#include "platform/text.h"

namespace kavor2::service {
namespace {

using device::TTrafficCounts;

// One row of the counter table. Field is a pointer to a member of TTrafficCounts, so the same row
// reads line.Counts and device.Counts alike.
struct TCounterOf {
  std::string_view Suffix;  // after kavor2_line_ / kavor2_device_
  std::string_view Help;    // after "Line's " / "Device's "
  std::uint64_t TTrafficCounts::*Field;
};

// The traffic counters of lines and devices, in the status file's order.
constexpr TCounterOf kTrafficCounters[] = {
    {"packets_received_total", "K2 packets and ID exchange messages received.", &TTrafficCounts::PacketsIn},
    {"packets_sent_total", "K2 packets and ID exchange messages sent.", &TTrafficCounts::PacketsOut},
    {"crc_errors_total", "received packets refused for their CRC.", &TTrafficCounts::CrcErrors},
    {"auth_errors_total", "received packets refused for their authentication code.", &TTrafficCounts::AuthErrors},
    {"retransmissions_total", "data packets and status words sent again.", &TTrafficCounts::Retransmissions},
    {"connects_total", "logical connections made.", &TTrafficCounts::Connects},
    {"disconnects_total", "logical connections lost or ended.", &TTrafficCounts::Disconnects},
    {"errors_total", "failures of a device's work or a line thread's pass.", &TTrafficCounts::Errors},
};

// Appends everything to one string in call order. Family must come before the samples of that
// name, because the text format expects HELP and TYPE ahead of them.
class TExposition {
 public:
  // HELP and TYPE, once per metric, before its samples.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // Integer samples are printed in decimal, e.g. 42 becomes "42".
  void Sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    Sample(name, labels, std::to_string(value));
  }
  void Sample(std::string_view name, std::string_view labels, const std::string& value) {
    out_ += name;
    // An empty label string writes no braces, giving e.g. "kavor2_lines 3".
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  // Moves the text out, so call it once, after the last sample.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Builds name="value" with the value escaped, e.g. Label("line", "7") gives line="7".
std::string Label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + MetricsLabelValue(value) + "\"";
}

std::string LineLabels(const TLineStatus& line) { return Label("line", std::to_string(line.Id)); }

std::string DeviceLabels(const TLineStatus& line, const TDeviceStatus& device) {
  return LineLabels(line) + "," + Label("device", device.Mac);
}

// Client and host are converted from CP1251 to UTF-8 before escaping, since the exposition text is
// UTF-8.
std::string SubscriberLabels(const TSubscriberStatus& s) {
  return Label("subscriber", platform::Cp1251ToUtf8(s.Client)) + "," +
         Label("callback", platform::Cp1251ToUtf8(s.Host) + ":" + std::to_string(s.Port));
}

// Whole seconds and a three-digit fraction from milliseconds. For 12345 ms: "12." then "345". For
// 5 ms the fraction "5" is padded with two zeros, giving "0.005".
std::string Seconds(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  std::string text = std::to_string(ms / 1000) + ".";
  const std::string fraction = std::to_string(ms % 1000);
  text += std::string(3 - fraction.size(), '0') + fraction;
  return text;
}

// One counter family, with one sample per subscriber read through the member pointer.
void SubscriberCounter(TExposition& out, const TServiceStatus& status, std::string_view name, std::string_view help,
                       std::uint64_t TSubscriberStatus::*field) {
  out.Family(name, "counter", help);
  for (const TSubscriberStatus& s : status.Subscribers) out.Sample(name, SubscriberLabels(s), s.*field);
}

}  // namespace

// Escapes only backslash, double quote and line feed. Every other byte, including multi-byte
// UTF-8, is copied unchanged, e.g. a"b becomes a\"b.
std::string MetricsLabelValue(std::string_view utf8) {
  std::string out;
  for (const char ch : utf8) {
    switch (ch) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += ch;
    }
  }
  return out;
}

// Family headers are written even when there are no lines, devices or subscribers, so an empty
// service still shows every family except kavor2_cache_rows.
std::string MetricsText(const TServiceStatus& status, const TMetricsExtras& extras) {
  TExposition out;
  out.Family("kavor2_build_info", "gauge", "The running program's version; always 1.");
  out.Sample("kavor2_build_info", Label("version", status.Version), 1);
  out.Family("kavor2_start_time_seconds", "gauge", "When the service started, in seconds since the epoch.");
  out.Sample("kavor2_start_time_seconds", "", Seconds(status.Started));

  out.Family("kavor2_lines", "gauge", "Lines the clients have added.");
  out.Sample("kavor2_lines", "", status.Lines.size());
  out.Family("kavor2_line_info", "gauge", "A line's type and port (UDP port or COM port number); always 1.");
  // One info sample per line, valued 1, carrying its type and port as labels.
  for (const TLineStatus& line : status.Lines) {
    out.Sample("kavor2_line_info",
               LineLabels(line) + "," + Label("type", line.Type) + "," + Label("port", std::to_string(line.Port)), 1);
  }
  out.Family("kavor2_line_devices", "gauge", "Devices on the line.");
  for (const TLineStatus& line : status.Lines) out.Sample("kavor2_line_devices", LineLabels(line), line.Devices.size());
  out.Family("kavor2_line_devices_connected", "gauge", "Devices on the line with a logical connection now.");
  // Counts connected devices per line. A line with no devices gets 0.
  for (const TLineStatus& line : status.Lines) {
    std::uint64_t connected = 0;
    for (const TDeviceStatus& device : line.Devices) connected += device.Connected ? 1 : 0;
    out.Sample("kavor2_line_devices_connected", LineLabels(line), connected);
  }
  // Produces one kavor2_line_<suffix> counter family per table row, in table order.
  for (const TCounterOf& counter : kTrafficCounters) {
    const std::string name = "kavor2_line_" + std::string(counter.Suffix);
    out.Family(name, "counter", "Line's " + std::string(counter.Help));
    for (const TLineStatus& line : status.Lines) out.Sample(name, LineLabels(line), line.Counts.*counter.Field);
  }

  // Devices are reached through their lines, so each device sample carries the line label beside
  // the device label.
  out.Family("kavor2_device_connected", "gauge", "1 while the device has a logical connection, else 0.");
  for (const TLineStatus& line : status.Lines) {
    for (const TDeviceStatus& device : line.Devices) {
      out.Sample("kavor2_device_connected", DeviceLabels(line, device), device.Connected ? 1 : 0);
    }
  }
  // Uses the same table as for lines. Each family lists every device of every line.
  for (const TCounterOf& counter : kTrafficCounters) {
    const std::string name = "kavor2_device_" + std::string(counter.Suffix);
    out.Family(name, "counter", "Device's " + std::string(counter.Help));
    for (const TLineStatus& line : status.Lines) {
      for (const TDeviceStatus& device : line.Devices) {
        out.Sample(name, DeviceLabels(line, device), device.Counts.*counter.Field);
      }
    }
  }

  out.Family("kavor2_subscribers", "gauge", "Registered subscribers.");
  out.Sample("kavor2_subscribers", "", status.Subscribers.size());
  SubscriberCounter(out, status, "kavor2_subscriber_calls_queued_total", "Callback calls handed to the subscriber's client.",
                    &TSubscriberStatus::CallsQueued);
  SubscriberCounter(out, status, "kavor2_subscriber_calls_sent_total", "Callback calls the subscriber's server accepted.",
                    &TSubscriberStatus::CallsSent);
  SubscriberCounter(out, status, "kavor2_subscriber_calls_failed_total",
                    "Callback calls that failed or were answered with a fault.", &TSubscriberStatus::CallsFailed);
  SubscriberCounter(out, status, "kavor2_subscriber_cached_rows_total", "Cache rows stored for the subscriber.",
                    &TSubscriberStatus::CachedRows);
  out.Family("kavor2_subscriber_calls_pending", "gauge",
             "Callback calls queued and not yet answered (queued minus sent minus failed).");
  // Done is sent plus failed. The difference is clamped at zero so the unsigned subtraction cannot
  // wrap: with 5 queued and 7 done the sample is 0, not a huge number.
  for (const TSubscriberStatus& s : status.Subscribers) {
    const std::uint64_t done = s.CallsSent + s.CallsFailed;
    out.Sample("kavor2_subscriber_calls_pending", SubscriberLabels(s), s.CallsQueued > done ? s.CallsQueued - done : 0);
  }
  // The family is left out entirely when there is no row count, rather than being written without
  // samples.
  if (extras.CacheRows) {
    out.Family("kavor2_cache_rows", "gauge", "Rows in the cache of undelivered messages.");
    out.Sample("kavor2_cache_rows", "", *extras.CacheRows);
  }

  // The capture metrics are always written, with 0 and the counts when no capture runs.
  out.Family("kavor2_capture_active", "gauge", "1 while a packet capture is being written, else 0.");
  out.Sample("kavor2_capture_active", "", extras.Capture.Active ? 1 : 0);
  out.Family("kavor2_capture_records_total", "counter", "Capture records written to the capture file.");
  out.Sample("kavor2_capture_records_total", "", extras.Capture.Records);
  out.Family("kavor2_capture_dropped_records_total", "counter",
             "Capture records lost because the writer could not keep up or the file could not be written.");
  out.Sample("kavor2_capture_dropped_records_total", "", extras.Capture.Dropped);
  return out.Take();
}

}  // namespace kavor2::service
