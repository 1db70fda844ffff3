/*
 * Simulates one device over UDP: each incoming datagram is split by its prefix into an ID-exchange
 * message or a K2 packet. Packets go to a TSimDevice built for the current line, and its answers
 * are sent back. Every outcome reaches the sink as a named event with bytes. The driver calls
 * ReceiveAll or HandleDatagram, and Poll, with a rising millisecond clock. Poll sends ID requests,
 * the first status and routes on connecting, and timed frames. A changed line ID drops the
 * session, and the next packet starts a new one with fresh counters.
 */
#include "k2sim/k2sim_udp_device.h"

#include <array>

#include "device/comm_error.h"
#include "device/id_exchange.h"
#include "device/udp_datagram.h"

namespace kavor2::k2sim {

namespace {

constexpr std::size_t kRouteFrameLength = 7;  // L 01 09 T addr skipped state
constexpr std::uint8_t kRouteSkipped = 0;
constexpr device::TK2PacketFlags kRouteFlags = device::pfEncrypted | device::pfWorkingKey;

// Different devices must not share working keys or random values.
std::uint32_t SeedFor(const device::DeviceId& id) {
  // Each ID byte is folded in as seed*31+b. The final OR sets the low bit, so the seed is always
  // odd and never zero.
  std::uint32_t seed = 0x9E3779B9u;
  for (std::uint8_t b : id) seed = seed * 31 + b;
  return seed | 1;
}

}  // namespace

// seed_ reads config_.Id rather than the moved-from parameter. This works because config_ is
// declared before seed_, so it is initialized first.
TUdpSimDevice::TUdpSimDevice(TUdpSimConfig config, std::unique_ptr<device::UdpSocket> socket, TSimEventSink sink)
    : config_(std::move(config)), socket_(std::move(socket)), sink_(std::move(sink)), seed_(SeedFor(config_.Id)) {}

void TUdpSimDevice::ReceiveAll(std::int64_t now_ms) {
  std::array<std::uint8_t, device::kMaxDatagramSize> buffer{};
  for (;;) {
    int error = 0;
    auto received = socket_->Receive(buffer, error);
    if (!received) return;
    // A length beyond the buffer means the datagram did not fit, so it is reported and skipped
    // rather than handled cut short.
    if (received->length > buffer.size()) {
      sink_(config_.Id, "dropped-oversize", {});
      continue;
    }
    HandleDatagram(ByteView(buffer.data(), received->length), now_ms);
  }
}

void TUdpSimDevice::HandleDatagram(ByteView datagram, std::int64_t now_ms) {
  bool k2_packet = false;
  if (!device::ParseDatagramPrefix(datagram, k2_packet)) {
    sink_(config_.Id, "bad-prefix", Bytes(datagram.begin(), datagram.end()));
    return;
  }
  const ByteView body = datagram.subspan(device::kDatagramPrefixSize);
  if (k2_packet) {
    HandlePacket(body);
  } else {
    HandleIdMessage(body);
  }
  // Poll runs after every datagram. A connection completed by this datagram is therefore answered
  // with the first status at once, and due ID requests go out without waiting for the driver.
  Poll(now_ms);
}

void TUdpSimDevice::HandleIdMessage(ByteView message) {
  const auto parsed = device::ParseIdExchangeMessage(message);
  const Bytes bytes(message.begin(), message.end());
  if (!parsed) {
    sink_(config_.Id, "bad-id-message", bytes);
    return;
  }
  // The first ID, or any ID that differs from the remembered one, discards the session. The next
  // packet then builds a new TSimDevice for this line.
  if (!line_id_ || !device::IdEquals(*line_id_, parsed->Id)) {
    // A new line (or the service restarted with another ID): start over.
    line_id_ = parsed->Id;
    sim_.reset();
  }
  if (parsed->Kind == device::kIdRequest) {
    sink_(config_.Id, "id-request-received", bytes);
    SendIdMessage(device::kIdAnswer);
  } else {
    sink_(config_.Id, "id-answer-received", bytes);
    id_answered_ = true;
  }
}

void TUdpSimDevice::HandlePacket(ByteView packet) {
  if (!sim_) {
    // The line speaks before the exchange finished on our side; its header
    // names its address, which is what the exchange would have told us.
    const auto routing = device::ParseK2Routing(packet);
    if (!routing || !routing->SenderAddress) {
      sink_(config_.Id, "packet-before-id", Bytes(packet.begin(), packet.end()));
      return;
    }
    // The header's sender address replaces any ID taken from an earlier ID message.
    line_id_ = *routing->SenderAddress;
  }
  if (!sim_) {
    TSimConfig sim_config;
    sim_config.Id = config_.Id;
    sim_config.LineAddress = *line_id_;
    sim_config.MasterKey = config_.MasterKey;
    // seed_ advances with each session, so a new session on the same device gets a different seed.
    sim_config.Seed = seed_++;
    sim_config.ResyncAfterLoss = true;
    sim_ = std::make_unique<TSimDevice>(sim_config);
    numbering_.NewDevice();
    // The new TSimDevice's lists start empty, so the seen_ counters restart at zero to match them.
    // Clearing was_connected_ lets Poll announce the new connection.
    seen_frames_ = seen_service_ = seen_acks_ = seen_refused_ = seen_auth_ = 0;
    seen_disconnect_ = false;
    was_connected_ = false;
  }
  for (const Bytes& answer : sim_->Receive(packet)) SendPacket(answer);
  ReportNews();
}

void TUdpSimDevice::ReportNews() {
  // Each seen_ counter holds how many entries were already reported, so only entries added since
  // the last call become events, each once.
  for (; seen_frames_ < sim_->DataFrames().size(); ++seen_frames_) {
    sink_(config_.Id, "data", sim_->DataFrames()[seen_frames_]);
  }
  for (; seen_service_ < sim_->ServicePayloads().size(); ++seen_service_) {
    sink_(config_.Id, "service", sim_->ServicePayloads()[seen_service_]);
  }
  for (; seen_acks_ < sim_->DataAcks().size(); ++seen_acks_) {
    sink_(config_.Id, "data-receipt", Bytes{sim_->DataAcks()[seen_acks_]});
  }
  if (config_.Numbered) {
    for (const Bytes& frame : numbering_.Acknowledged(*sim_)) sink_(config_.Id, "data-acked", frame);
  }
  // Counters are compared, not diffed: a rise from 0 to 3 between two calls gives a single
  // packet-refused event.
  if (sim_->RefusedPackets() != seen_refused_) {
    seen_refused_ = sim_->RefusedPackets();
    sink_(config_.Id, "packet-refused", {});
  }
  if (sim_->AuthFailures() != seen_auth_) {
    seen_auth_ = sim_->AuthFailures();
    sink_(config_.Id, "auth-failed", {});
  }
  if (sim_->DisconnectReceived() && !seen_disconnect_) {
    seen_disconnect_ = true;
    sink_(config_.Id, "disconnect", {});
  }
}

void TUdpSimDevice::Poll(std::int64_t now_ms) {
  // For example, with IdRequestEveryMs 1000 and the last request at 5000, a Poll at 5999 sends
  // nothing and one at 6000 sends the next request. Requests stop once an answer came in, and
  // never start when Passive.
  if (!config_.Passive && !id_answered_ && (!last_id_request_ || now_ms - *last_id_request_ >= config_.IdRequestEveryMs)) {
    last_id_request_ = now_ms;
    SendIdMessage(device::kIdRequest);
  }
  if (!Connected()) return;
  // was_connected_ is cleared only when a new session starts, so the connected event, first status
  // and route reports happen once per session.
  if (!was_connected_) {
    was_connected_ = true;
    sink_(config_.Id, "connected", {});
    last_status_ = now_ms;
    last_send_ = now_ms;
    SendStatus(kStatusDataAllowed);
    if (config_.Routes) {
      SendRoute(1, kRouteConnected);
      SendRoute(2, kRouteConnected);
    }
  }
  if (now_ms - last_status_ >= config_.StatusEveryMs) {
    last_status_ = now_ms;
    SendStatus(kStatusDataAllowed);
  }
  // SendEveryMs 0 turns timed frames off. The stream goes out together with each timed data frame,
  // and only when configured.
  if (config_.SendEveryMs > 0 && now_ms - last_send_ >= config_.SendEveryMs) {
    last_send_ = now_ms;
    SendData(config_.Data);
    if (!config_.Stream.empty()) SendStream(config_.Stream);
  }
}

bool TUdpSimDevice::NeedConnected(const char* what) {
  if (Connected()) return true;
  sink_(config_.Id, std::string("not-connected-") + what, {});
  return false;
}

void TUdpSimDevice::SendData(const Bytes& content) {
  if (!NeedConnected("data")) return;
  // With Numbered, numbering_ frames the content and builds the packet; ReportNews later asks it
  // which frames were acknowledged.
  const Bytes frame = config_.Numbered ? numbering_.Next(content) : FrameOf(content);
  SendPacket(config_.Numbered ? numbering_.Packet(*sim_, frame) : sim_->DataPacket({frame}));
  sink_(config_.Id, "data-sent", frame);
}

void TUdpSimDevice::SendStream(const Bytes& data) {
  if (!NeedConnected("stream")) return;
  SendPacket(sim_->ServiceStream(data));
  sink_(config_.Id, "stream-sent", data);
}

void TUdpSimDevice::SendRoute(std::uint8_t address, std::uint8_t state) {
  if (!NeedConnected("route")) return;
  const Bytes frame{kRouteFrameLength, device::ftCommand, device::cmdRoute, device::atOneByte,
                    address, kRouteSkipped, state};
  SendPacket(sim_->Build(device::ServicePackage, kRouteFlags, frame));
  sink_(config_.Id, "route-sent", frame);
}

void TUdpSimDevice::SendStatus(std::uint8_t bits) {
  if (!NeedConnected("status")) return;
  SendPacket(sim_->StatusWord(bits));
  sink_(config_.Id, "status-sent", Bytes{bits});
}

bool TUdpSimDevice::Move(const std::string& address) {
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  // The current port is read back from the bound socket so the new socket takes the same port on
  // the new address.
  if (::getsockname(socket_->Descriptor(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    sink_(config_.Id, "move-failed", {});
    return false;
  }
  try {
    // The assignment happens only when Bind returns, so on ECommError socket_ still holds the old
    // socket.
    socket_ = device::UdpSocket::Bind(address, ntohs(bound.sin_port));
  } catch (const device::ECommError&) {
    sink_(config_.Id, "move-failed", {});
    return false;
  }
  sink_(config_.Id, "moved", {});
  return true;
}

void TUdpSimDevice::SendIdMessage(std::uint8_t kind) {
  SendDatagram(false, device::BuildIdExchangeMessage(kind, config_.Id),
               kind == device::kIdRequest ? "id-request-sent" : "id-answer-sent");
}

void TUdpSimDevice::SendPacket(const Bytes& packet) { SendDatagram(true, packet, nullptr); }

void TUdpSimDevice::SendDatagram(bool k2_packet, const Bytes& body, const char* event) {
  const auto prefix = device::MakeDatagramPrefix(k2_packet);
  Bytes datagram(prefix.begin(), prefix.end());
  datagram.insert(datagram.end(), body.begin(), body.end());
  // On a failed send, the whole datagram, prefix included, is reported and the named event is
  // skipped. SendPacket passes no event, so packets sent are not reported one by one.
  if (const int error = socket_->SendTo(config_.Service, datagram); error != 0) {
    sink_(config_.Id, "send-failed", datagram);
    return;
  }
  if (event) sink_(config_.Id, event, body);
}

}  // namespace kavor2::k2sim
