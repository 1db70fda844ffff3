/*
 * Checks K2 packets for the capture without touching any device. InspectionStateOf copies a
 * device's IDs, keys and numbering into a TInspectionState, which the caller wipes with
 * WipeInspectionState after use. InspectReceived checks a received packet step by step, stops at
 * the first hard failure and records each result and a verdict in a TK2Inspection. InspectSent
 * checks a packet built here, with the line as sender, and decrypts it under the transmit key.
 * Both share Decrypt, which fills in the plain payload, the key counter and the authentication
 * check.
 */
#include "device/packet_inspector.h"

#include <vector>

#include "device/device.h"
#include "device/k2_cipher.h"
#include "device/k2_header.h"
#include "device/k2_packet_format.h"

namespace kavor2::device {
namespace {

TCheck CheckOf(bool ok) { return ok ? TCheck::Ok : TCheck::Failed; }

// Decrypts the payload of the parsed packet into the inspection; returns
// whether the authentication code matched.
bool Decrypt(std::span<const std::uint8_t> packet, const TK2ParsedHeader& parsed, const DeviceKey& key,
             std::uint32_t counter, TK2Inspection& out) {
  // Reached only after ParseK2Header did not report Truncated, so the offset and size lie within
  // the packet. DecryptPayload works in place on this copy, leaving the packet itself unchanged.
  std::vector<std::uint8_t> payload(packet.begin() + static_cast<std::ptrdiff_t>(parsed.PayloadOffset),
                                    packet.begin() + static_cast<std::ptrdiff_t>(parsed.PayloadOffset +
                                                                                 parsed.PayloadSize));
  platform::Aes128 aes(key);
  const bool ok = DecryptPayload(aes, parsed.Header, counter, payload);
  // The plain bytes are kept even when the code did not match, so the capture shows them in both
  // cases.
  out.Plain = std::move(payload);
  out.KeyCounter = counter;
  out.Auth = CheckOf(ok);
  return ok;
}

}  // namespace

TInspectionState InspectionStateOf(const TDevice& device) {
  TInspectionState state;
  state.Id = device.Id();
  state.LineAddress = device.LineAddress();
  state.Enabled = device.Enabled;
  state.Backlog = !device.InQueueEmpty();
  // The engine copy's keys are wiped once they are in the state, so the only key copies left are
  // the caller's.
  TK2EngineState engine = device.EngineState();
  state.Connected = engine.Connected;
  state.MasterKey = engine.MasterKey;
  state.RxWorkKey = engine.RxWorkKey;
  state.TxWorkKey = engine.TxWorkKey;
  state.RxWorkCounter = engine.RxWorkCounter;
  state.RxMasterCounter = engine.RxMasterCounter;
  state.AwaitSync = engine.AwaitSync;
  state.ExpectedDataPNum = engine.ExpectedDataPNum;
  WipeBytes(engine.MasterKey);
  WipeBytes(engine.RxWorkKey);
  WipeBytes(engine.TxWorkKey);
  return state;
}

void WipeInspectionState(TInspectionState& state) {
  WipeBytes(state.MasterKey);
  WipeBytes(state.RxWorkKey);
  WipeBytes(state.TxWorkKey);
}

TK2Inspection InspectReceived(std::span<const std::uint8_t> packet, const TInspectionState& state) {
  TK2Inspection out;
  out.Length = CheckOf(TK2Header::CheckLength(packet));
  if (out.Length != TCheck::Ok) {
    out.Verdict = TVerdict::BadLength;
    return out;
  }
  out.Crc = CheckOf(TK2Header::CheckCrc(packet));
  if (out.Crc != TCheck::Ok) {
    out.Verdict = TVerdict::BadCrc;
    return out;
  }
  if (!state.Enabled) {
    out.Verdict = TVerdict::Disabled;
    return out;
  }
  const std::uint8_t dtype = TK2Header::PeekDType(packet);
  const TK2PacketFlags flags = TK2Header::PeekFlags(packet);
  // With a backlog, the copied state lags behind the queued packets, so the connection gate is
  // skipped.
  if (!state.Connected && !state.Backlog) {
    if (!PassesBeforeConnection(dtype, flags)) {
      out.Verdict = TVerdict::NotConnected;
      return out;
    }
  }
  const TK2ParsedHeader parsed = ParseK2Header(packet, state.Id, state.LineAddress);
  if (parsed.Result == TK2HeaderResult::Truncated) {
    out.Verdict = TVerdict::BadHeader;
    return out;
  }
  const TK2Header& header = parsed.Header;
  // A bad version does not stop the checks: the numbering and authentication are still recorded,
  // under a BadHeader verdict.
  TVerdict verdict = parsed.Result == TK2HeaderResult::BadVersion ? TVerdict::BadHeader : TVerdict::Accepted;
  // Numbering is judged only for data packets, and only when no earlier packet waits in the queue.
  if (header.DType == DataPackage && !state.Backlog) {
    out.ExpectedPNum = state.ExpectedDataPNum;
    switch (DataNumbering(header.Flags, header.PNum, state.AwaitSync, state.ExpectedDataPNum)) {
      case TDataNumbering::Sync:
        out.PNum = TPNumCheck::Sync;
        break;
      case TDataNumbering::InSequence:
        out.PNum = TPNumCheck::InSequence;
        break;
      case TDataNumbering::OutOfSequence:
        out.PNum = TPNumCheck::OutOfSequence;
        if (verdict == TVerdict::Accepted) verdict = TVerdict::OutOfSequence;
        break;
    }
  }
  // A failed authentication overrides any earlier verdict, whether BadHeader or OutOfSequence.
  if ((header.Flags & pfEncrypted) != 0) {
    const bool working = (header.Flags & pfWorkingKey) != 0;
    out.Key = working ? TCaptureKey::Working : TCaptureKey::Master;
    // The full counter is rebuilt from the counter the state expects and the key number the header
    // carries.
    const std::uint32_t expected = working ? state.RxWorkCounter : state.RxMasterCounter;
    if (!Decrypt(packet, parsed, working ? state.RxWorkKey : state.MasterKey,
                 ReconstructCounter(expected, header.KeyNumber), out)) {
      verdict = TVerdict::AuthFailed;
    }
  }
  // Type values above DataPackage count as unknown only when nothing else failed.
  if (verdict == TVerdict::Accepted && header.DType > DataPackage) verdict = TVerdict::UnknownType;
  out.Verdict = verdict;
  return out;
}

TK2Inspection InspectSent(std::span<const std::uint8_t> packet, std::uint32_t key_counter,
                          const TInspectionState& state) {
  TK2Inspection out;
  out.Length = CheckOf(TK2Header::CheckLength(packet));
  // A sent packet has no verdict. Only a bad length or a truncated header ends its checks; a bad
  // CRC is recorded and the checks go on.
  if (out.Length != TCheck::Ok) return out;
  out.Crc = CheckOf(TK2Header::CheckCrc(packet));
  // In a packet of this system the line is the sender.
  const TK2ParsedHeader parsed = ParseK2Header(packet, state.LineAddress, state.Id);
  if (parsed.Result == TK2HeaderResult::Truncated) return out;
  const TK2Header& header = parsed.Header;
  if ((header.Flags & pfEncrypted) != 0) {
    const bool working = (header.Flags & pfWorkingKey) != 0;
    out.Key = working ? TCaptureKey::Working : TCaptureKey::Master;
    Decrypt(packet, parsed, working ? state.TxWorkKey : state.MasterKey, key_counter, out);
  }
  return out;
}

}  // namespace kavor2::device
