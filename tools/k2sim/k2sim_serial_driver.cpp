/*
 * Runs the serial-bus mode from the main thread. The devices are built from the options into a
 * TSimBus, which a TSerialBusRunner drives on the pty linked as DIR/COM<N>. Run polls the stop
 * descriptor and command input and fires timed data and status words. Every change to the bus goes
 * through WithBus, and the events it causes are collected there and printed after it returns.
 * Event lines from both threads pass through Event, whose mutex keeps the lines whole.
 */
#include "k2sim/k2sim_serial_driver.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <stdexcept>

namespace kavor2::k2sim {

namespace {

constexpr int kPollMs = 10;
constexpr std::int64_t kMsPerSecond = 1000;

}  // namespace

TSimBus BusFromOptions(const TSimOptions& options) {
  const auto ids = DeviceIds(options);
  if (!ids) throw std::runtime_error("--first-id leaves no room for all devices");
  TSimBus bus;
  std::uint32_t seed = 1;
  for (const device::DeviceId& id : *ids) {
    TBusSimConfig config;
    config.Id = id;
    config.MasterKey = options.MasterKey;
    config.Capacity = static_cast<std::uint8_t>(options.Capacity);
    config.RepeatFirstFrame = options.RepeatFirst;
    config.Numbered = options.Numbered;
    // Gives each device its own odd seed: device 1 gets 0x9E3779B9 | 1, the next one twice that
    // constant modulo 2^32, and so on.
    config.Seed = seed++ * 0x9E3779B9u | 1;
    bus.Add(config);
  }
  return bus;
}

TSerialSimDriver::TSerialSimDriver(const TSimOptions& options, std::ostream& out) : options_(options), out_(out) {
  if (!options.RecordFile.empty()) {
    // Append mode keeps the lines of earlier runs in the record file.
    record_.open(options.RecordFile, std::ios::out | std::ios::app);
    if (!record_) throw std::runtime_error("cannot open " + options.RecordFile);
  }
  const std::string link = options.SerialDir + "/COM" + std::to_string(options.ComPort);
  runner_ = std::make_unique<TSerialBusRunner>(
      link, BusFromOptions(options),
      [this](const device::DeviceId& id, const std::string& event, const Bytes& data) { Event(id, event, data); });
  // The first line, under NoId, names the link and the pty slave it points at.
  Event(device::NoId, "bus " + runner_->Pty().LinkPath() + " -> " + runner_->Pty().SlavePath(), {});
}

std::int64_t TSerialSimDriver::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
}

void TSerialSimDriver::Event(const device::DeviceId& id, const std::string& event, const Bytes& data) {
  const std::string line = FormatEvent(LocalMsOfDay(), id, event, data);
  std::lock_guard lock(out_mutex_);
  // --quiet silences only standard output; the record file still gets every line.
  if (!options_.Quiet) out_ << line << '\n' << std::flush;
  if (record_.is_open()) record_ << line << '\n' << std::flush;
}

void TSerialSimDriver::Apply(const TSimCommand& command) {
  std::vector<std::pair<device::DeviceId, std::string>> refused;
  std::vector<std::pair<device::DeviceId, Bytes>> sent;
  runner_->WithBus([&](TSimBus& bus) {
    for (auto& device : bus.Devices()) {
      // Without a target the command goes to every device on the bus.
      if (command.Target && !device::IdEquals(*command.Target, device->Id())) continue;
      if (!device->Connected()) {
        // A device that is not connected yields an event such as "not-connected-data" and is
        // skipped.
        refused.emplace_back(device->Id(), "not-connected-" + command.Verb);
        continue;
      }
      TSimDevice& sim = *device->Sim();
      if (command.Verb == "data") sent.emplace_back(device->Id(), device->QueueData(command.Data));
      if (command.Verb == "stream") device->Queue(sim.ServiceStream(command.Data));
      if (command.Verb == "status") device->Queue(sim.StatusWord(command.Value));
      // "route" is refused on the bus, and "move" matches no branch and does nothing.
      if (command.Verb == "route") refused.emplace_back(device->Id(), "route-not-on-serial");
    }
  });
  for (const auto& [id, event] : refused) Event(id, event, {});
  for (const auto& [id, frame] : sent) Event(id, "data-sent", frame);
}

void TSerialSimDriver::Timers(std::int64_t now) {
  // With SendEveryMs 1000 and last_send_ 0, a pass at now 1005 sends and sets last_send_ to 1005.
  const bool send = options_.SendEveryMs > 0 && now - last_send_ >= options_.SendEveryMs;
  const bool status = now - last_status_ >= options_.StatusEveryMs;
  if (!send && !status) return;
  if (send) last_send_ = now;
  if (status) last_status_ = now;
  std::vector<std::pair<device::DeviceId, Bytes>> sent;
  runner_->WithBus([&](TSimBus& bus) {
    for (auto& device : bus.Devices()) {
      if (!device->Connected()) continue;
      if (send) sent.emplace_back(device->Id(), device->QueueData(options_.Data));
      if (send && !options_.Stream.empty()) device->Queue(device->Sim()->ServiceStream(options_.Stream));
      // Status words on the timer always carry kStatusDataAllowed; other bits come only from a
      // "status" command.
      if (status) device->Queue(device->Sim()->StatusWord(kStatusDataAllowed));
    }
  });
  for (const auto& [id, frame] : sent) Event(id, "data-sent", frame);
}

bool TSerialSimDriver::ReadCommands(int fd) {
  return commands_.Read(
      fd, [this](const TSimCommand& command) { Apply(command); },
      [this](const std::string& error) {
        std::lock_guard lock(out_mutex_);
        // Rejected command lines go to the output even under --quiet and are not recorded.
        out_ << "k2sim: " << error << '\n' << std::flush;
      });
}

void TSerialSimDriver::Run(int stop_fd, int command_fd) {
  const std::int64_t end_ms =
      options_.DurationS > 0 ? static_cast<std::int64_t>(options_.DurationS * kMsPerSecond) : -1;
  // poll ignores an entry whose descriptor is negative, so -1 for either fd switches it off.
  std::array<pollfd, 2> fds = {pollfd{stop_fd, POLLIN, 0}, pollfd{command_fd, POLLIN, 0}};
  for (;;) {
    const std::int64_t now = NowMs();
    if (end_ms >= 0 && now >= end_ms) return;
    for (auto& fd : fds) fd.revents = 0;
    ::poll(fds.data(), fds.size(), kPollMs);
    if (fds[0].revents != 0) return;
    // Once command input ends or fails, it stops being watched while the run goes on.
    if (fds[1].revents != 0 && !ReadCommands(command_fd)) fds[1].fd = -1;
    Timers(NowMs());
  }
}

}  // namespace kavor2::k2sim
