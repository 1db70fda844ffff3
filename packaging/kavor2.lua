-- Wireshark dissector for kavor2srv: the records of its packet capture
-- (pcapng, link type USER0; the record header is described in kavor2srv(8)
-- and src/service/capture_format.h) and K2 traffic live on UDP (datagrams
-- that start ED 9C). Install: copy to ~/.local/lib/wireshark/plugins/ (the
-- package puts it in /usr/share/kavor2/), or load it for one run:
--   tshark -X lua_script:/usr/share/kavor2/kavor2.lua -r capture.pcapng
-- Every read is checked against the bytes present: a short or damaged
-- record is marked malformed and never stops the dissection.

local bit = bit32 or bit

local p_rec = Proto("kavor2", "Kavor2 capture record")
local p_k2 = Proto("k2", "K2 protocol")

-- ---- Value names ------------------------------------------------------------

local kinds = { [1] = "UDP datagram", [2] = "Serial link frame", [3] = "Capture notice" }
local directions = { [0] = "received", [1] = "sent" }
local frame_types = {
  [0] = "none", [1] = "command", [2] = "reply", [3] = "data (K2 packet)", [4] = "connect",
  [5] = "search probe", [6] = "search answer", [7] = "query answer",
}
local fates = {
  [0] = "none", [1] = "passed on", [2] = "send failed", [3] = "bad prefix", [4] = "no device",
  [5] = "addressed to another line", [6] = "malformed", [7] = "device queue full", [8] = "own ID",
  [9] = "unanswered (auto-add off)", [10] = "repeated frame, acknowledged again", [11] = "wrong frame length",
}
local checks = { [0] = "not checked", [1] = "ok", [2] = "failed" }
local pnum_checks = { [0] = "not checked", [1] = "in sequence", [2] = "sync", [3] = "out of sequence" }
local keys = { [0] = "none", [1] = "master key", [2] = "working key" }
local verdicts = {
  [0] = "none", [1] = "accepted", [2] = "bad length", [3] = "bad CRC", [4] = "not connected",
  [5] = "bad header", [6] = "authentication failed", [7] = "out of sequence", [8] = "device disabled",
  [9] = "unknown type",
}
local prefix_kinds = { [0] = "K2 packet", [2] = "ID exchange" }
local id_kinds = { [0] = "answer", [1] = "request" }
local dtypes = { [0] = "ServiceReceipt", [1] = "ServicePackage", [2] = "DataReceipt", [3] = "DataPackage" }
local ftypes = { [1] = "protocol command", [3] = "service stream command", [4] = "service stream" }
local commands = {
  [1] = "master key counter request", [2] = "master key counter", [3] = "working key assignment",
  [5] = "logical disconnect", [8] = "routes request", [9] = "route", [10] = "status word",
  [11] = "profile request", [12] = "profile",
}
local receipt_codes = {
  [0] = "positive", [2] = "FType not defined", [5] = "device not allowed to communicate",
  [6] = "no connection established", [7] = "authentication code wrong with the master key",
}
local serial_commands = {
  [0x1F] = "poll", [0x2F] = "data frame follows (toggle 0x20)", [0x3F] = "data frame follows (toggle 0x30)",
  [0x4F] = "acknowledge (toggle 0x20)", [0x5F] = "acknowledge (toggle 0x30)", [0x9F] = "connect",
  [0xAF] = "query address", [0x80] = "search probe",
}
local reply_meanings = {
  [0x20] = "data frame follows (toggle 0x20)", [0x30] = "data frame follows (toggle 0x30)",
  [0x40] = "acknowledge (toggle 0x20)", [0x50] = "acknowledge (toggle 0x30)", [0x60] = "nothing to send",
  [0xB0] = "query answer follows",
}
local flag_names = {
  { 0x02, "encrypted" }, { 0x04, "working key" }, { 0x08, "resync" }, { 0x10, "sync" },
  { 0x20, "ack request" }, { 0x40, "receiver address" }, { 0x80, "sender address" },
}

-- ---- Fields -----------------------------------------------------------------

local F = {
  rec_version = ProtoField.uint8("kavor2.version", "Format version"),
  rec_kind = ProtoField.uint8("kavor2.kind", "Record kind", base.DEC, kinds),
  rec_direction = ProtoField.uint8("kavor2.direction", "Direction", base.DEC, directions),
  rec_frame_type = ProtoField.uint8("kavor2.frame_type", "Serial frame type", base.DEC, frame_types),
  rec_fate = ProtoField.uint8("kavor2.fate", "Fate", base.DEC, fates),
  rec_line = ProtoField.uint32("kavor2.line", "Line"),
  rec_device = ProtoField.string("kavor2.device", "Device"),
  rec_length = ProtoField.uint8("kavor2.check.length", "Length check", base.DEC, checks),
  rec_crc = ProtoField.uint8("kavor2.check.crc", "CRC check", base.DEC, checks),
  rec_auth = ProtoField.uint8("kavor2.check.auth", "Authentication", base.DEC, checks),
  rec_pnum = ProtoField.uint8("kavor2.check.pnum", "Packet number check", base.DEC, pnum_checks),
  rec_expected = ProtoField.uint8("kavor2.expected_pnum", "Expected packet number"),
  rec_key = ProtoField.uint8("kavor2.key", "Key", base.DEC, keys),
  rec_counter = ProtoField.uint32("kavor2.key_counter", "Key counter", base.HEX),
  rec_verdict = ProtoField.uint8("kavor2.verdict", "Verdict", base.DEC, verdicts),
  rec_raw_len = ProtoField.uint16("kavor2.raw_length", "Raw length"),
  rec_plain_len = ProtoField.uint16("kavor2.plain_length", "Plain length"),
  rec_dropped = ProtoField.uint32("kavor2.dropped", "Records dropped"),
  rec_notice = ProtoField.string("kavor2.notice", "Notice"),
  rec_plain = ProtoField.bytes("kavor2.plain", "Decrypted payload"),

  prefix = ProtoField.bytes("k2.prefix", "Datagram prefix"),
  prefix_version = ProtoField.uint8("k2.prefix.version", "Transport version", base.DEC, nil, 0xF0),
  prefix_kind = ProtoField.uint8("k2.prefix.kind", "Frame kind", base.DEC, prefix_kinds, 0x0F),
  id_kind = ProtoField.uint8("k2.id.kind", "ID message", base.DEC, id_kinds),
  id_id = ProtoField.string("k2.id.id", "Sender ID"),

  len = ProtoField.uint8("k2.len", "Length"),
  version = ProtoField.uint8("k2.version", "Version", base.DEC, nil, 0xF0),
  dtype = ProtoField.uint8("k2.dtype", "DType", base.DEC, dtypes, 0x0F),
  flags = ProtoField.uint8("k2.flags", "Flags", base.HEX),
  flags_names = ProtoField.string("k2.flags.names", "Flags set"),
  f_encrypted = ProtoField.bool("k2.flags.encrypted", "Encrypted", 8, nil, 0x02),
  f_working = ProtoField.bool("k2.flags.working_key", "Working key", 8, nil, 0x04),
  f_resync = ProtoField.bool("k2.flags.resync", "Resync", 8, nil, 0x08),
  f_sync = ProtoField.bool("k2.flags.sync", "Sync", 8, nil, 0x10),
  f_ack = ProtoField.bool("k2.flags.ack_request", "Ack request", 8, nil, 0x20),
  f_receiver = ProtoField.bool("k2.flags.receiver_address", "Receiver address", 8, nil, 0x40),
  f_sender = ProtoField.bool("k2.flags.sender_address", "Sender address", 8, nil, 0x80),
  pnum = ProtoField.uint8("k2.pnum", "Packet number"),
  sender = ProtoField.string("k2.sender", "Sender address"),
  receiver = ProtoField.string("k2.receiver", "Receiver address"),
  key_number = ProtoField.uint8("k2.key_number", "Key number", base.HEX),
  payload = ProtoField.bytes("k2.payload", "Payload"),
  auth_code = ProtoField.uint32("k2.auth_code", "Authentication code", base.HEX),
  crc = ProtoField.uint16("k2.crc", "CRC", base.HEX),
  crc_status = ProtoField.string("k2.crc.status", "CRC status"),

  receipt_code = ProtoField.uint8("k2.receipt.code", "Receipt code", base.DEC, receipt_codes),
  receipt_resend = ProtoField.bool("k2.receipt.resend", "Resend now"),
  receipt_param = ProtoField.uint16("k2.receipt.peer_parameter", "Peer parameter", base.HEX),
  receipt_frames = ProtoField.uint8("k2.receipt.frames_per_packet", "Frames per packet"),

  svc_ftype = ProtoField.uint8("k2.svc.ftype", "FType", base.DEC, ftypes),
  svc_command = ProtoField.uint8("k2.svc.command", "Command", base.DEC, commands),
  svc_counter = ProtoField.uint32("k2.svc.counter", "Key counter", base.HEX),
  svc_answer = ProtoField.bool("k2.svc.answer_requested", "Answer requested"),
  svc_random = ProtoField.uint32("k2.svc.random", "Random value", base.HEX),
  svc_work_counter = ProtoField.uint32("k2.svc.work_counter", "Working key counter", base.HEX),
  svc_key = ProtoField.bytes("k2.svc.key", "Working key"),
  svc_status = ProtoField.uint8("k2.svc.status", "Status word", base.HEX),
  svc_args = ProtoField.bytes("k2.svc.arguments", "Arguments"),

  frame = ProtoField.bytes("k2.frame", "Frame"),
  frame_len = ProtoField.uint8("k2.frame.length", "Frame length"),
  frame_data = ProtoField.bytes("k2.frame.data", "Frame data"),

  ser_sync = ProtoField.bytes("k2.serial.sync", "Sync"),
  ser_short = ProtoField.uint8("k2.serial.short_address", "Short address"),
  ser_id = ProtoField.string("k2.serial.id", "Device ID"),
  ser_command = ProtoField.uint8("k2.serial.command", "Command", base.HEX, serial_commands),
  ser_check = ProtoField.uint8("k2.serial.check", "Check byte", base.HEX),
  ser_reply = ProtoField.uint8("k2.serial.reply", "Reply code", base.HEX),
  ser_meaning = ProtoField.uint8("k2.serial.reply.meaning", "Meaning", base.HEX, reply_meanings, 0xF0),
  ser_status = ProtoField.uint8("k2.serial.reply.status", "Bus status", base.HEX, nil, 0x0F),
  ser_line_id = ProtoField.string("k2.serial.line_id", "Line ID"),
  ser_probe = ProtoField.bytes("k2.serial.probe", "Probe bits"),
  ser_answer = ProtoField.uint8("k2.serial.answer", "Answer byte", base.HEX),
}
local rec_fields, k2_fields = {}, {}
for name, field in pairs(F) do
  if name:sub(1, 4) == "rec_" then table.insert(rec_fields, field) else table.insert(k2_fields, field) end
end
p_rec.fields = rec_fields
p_k2.fields = k2_fields

local E = {
  malformed = ProtoExpert.new("k2.malformed", "Malformed", expert.group.MALFORMED, expert.severity.ERROR),
  bad_crc = ProtoExpert.new("k2.crc.bad", "Bad CRC", expert.group.CHECKSUM, expert.severity.WARN),
  failed = ProtoExpert.new("kavor2.check.failed", "A check failed", expert.group.PROTOCOL, expert.severity.WARN),
}
p_k2.experts = { E.malformed, E.bad_crc, E.failed }

-- ---- Helpers ----------------------------------------------------------------

local function hex_id(tvb, offset)  -- six bytes as the ID text reads
  return tvb:range(offset, 6):bytes():tohex()
end

local function id_stored(tvb, offset)  -- six bytes in stored order (least significant first)
  local s = ""
  for i = 5, 0, -1 do s = s .. string.format("%02X", tvb:range(offset + i, 1):uint()) end
  return s
end

local function crc16(tvb, offset, length)  -- CRC-16/MCRF4XX
  local crc = 0xFFFF
  for i = offset, offset + length - 1 do
    crc = bit.bxor(crc, tvb:range(i, 1):uint())
    for _ = 1, 8 do
      if bit.band(crc, 1) ~= 0 then crc = bit.bxor(bit.rshift(crc, 1), 0x8408) else crc = bit.rshift(crc, 1) end
    end
  end
  return crc
end

local function malformed(tree, text)
  tree:add_proto_expert_info(E.malformed, "Malformed: " .. text)
end

-- The protocol's item over the whole buffer, also over an empty one.
local function add_whole(tree, proto, tvb)
  if tvb:len() == 0 then return tree:add(proto) end
  return tree:add(proto, tvb:range(0, tvb:len()))
end

-- ---- K2 payloads --------------------------------------------------------------

local function dissect_receipt(tvb, tree)
  local n = tvb:len()
  if n == 0 then
    tree:add(F.receipt_code, 0):set_generated()
    return "receipt positive"
  end
  local code = tvb:range(0, 1):uint()
  tree:add(F.receipt_code, tvb:range(0, 1))
  local i = 1
  while i < n do
    local tag = tvb:range(i, 1):uint()
    if tag == 0xFD then
      tree:add(F.receipt_resend, tvb:range(i, 1), true)
      i = i + 1
    elseif tag == 0xFE then
      if i + 3 > n then malformed(tree, "receipt tag cut off") break end
      tree:add_le(F.receipt_param, tvb:range(i + 1, 2))
      i = i + 3
    elseif tag == 0xFF then
      if i + 2 > n then malformed(tree, "receipt tag cut off") break end
      tree:add(F.receipt_frames, tvb:range(i + 1, 1))
      i = i + 2
    else
      i = i + 1
    end
  end
  return "receipt " .. (receipt_codes[code] or ("code " .. code))
end

local function dissect_service_frame(tvb, tree)
  local n = tvb:len()
  if n < 2 then malformed(tree, "service frame too short") return "service packet" end
  local length = tvb:range(0, 1):uint()
  local sub = tree:add(F.frame, tvb:range(0, math.min(math.max(length, 1), n)))
  sub:set_text("Service frame")
  sub:add(F.frame_len, tvb:range(0, 1))
  sub:add(F.svc_ftype, tvb:range(1, 1))
  local ftype = tvb:range(1, 1):uint()
  if ftype ~= 1 then
    if n > 2 then sub:add(F.svc_args, tvb:range(2, n - 2)) end
    return ftypes[ftype] or ("FType " .. ftype)
  end
  if n < 3 then malformed(sub, "command missing") return "protocol command" end
  local command = tvb:range(2, 1):uint()
  sub:add(F.svc_command, tvb:range(2, 1))
  local args = n - 3
  if command == 2 and args >= 4 then
    sub:add_le(F.svc_counter, tvb:range(3, 4))
  elseif command == 3 then
    if args < 29 then
      malformed(sub, "working key assignment too short")
    else
      sub:add(F.svc_answer, tvb:range(3, 1), bit.band(tvb:range(3, 1):uint(), 1) ~= 0)
      sub:add_le(F.svc_counter, tvb:range(4, 4))
      sub:add_le(F.svc_random, tvb:range(8, 4))
      sub:add_le(F.svc_work_counter, tvb:range(12, 4))
      sub:add(F.svc_key, tvb:range(16, 16))
    end
  elseif command == 10 and args >= 1 then
    sub:add(F.svc_status, tvb:range(3, 1))
  elseif args > 0 then
    sub:add(F.svc_args, tvb:range(3, args))
  end
  return commands[command] or ("command " .. command)
end

local function dissect_data_frames(tvb, tree)
  local n, i, count = tvb:len(), 0, 0
  while i < n do
    local length = tvb:range(i, 1):uint()
    if length == 0 then malformed(tree, "frame of length 0") break end
    local take = math.min(length, n - i)
    local sub = tree:add(F.frame, tvb:range(i, take))
    sub:set_text(string.format("Frame %d: %s", count, tvb:range(i, take):bytes():tohex()))
    sub:add(F.frame_len, tvb:range(i, 1))
    if take > 1 then sub:add(F.frame_data, tvb:range(i + 1, take - 1)) end
    if take < length then malformed(sub, "frame runs past the payload") end
    i = i + take
    count = count + 1
  end
  return count .. " data frame(s)"
end

local function dissect_payload(tvb, tree, dtype)
  if dtype == 0 or dtype == 2 then return dissect_receipt(tvb, tree) end
  if dtype == 1 then return dissect_service_frame(tvb, tree) end
  if dtype == 3 then return dissect_data_frames(tvb, tree) end
  return "undefined type " .. dtype
end

-- A K2 packet. `plain`: the decrypted payload from the capture record, if
-- any. `sent`: true when this system sent it, false when a device did, nil
-- when unknown (live traffic). A device's address travels in its stored
-- order (least significant byte first), the line's in text order; both are
-- shown as their text reads. Returns a summary.
local function dissect_k2(tvb, pinfo, tree, plain, sent)
  local function address(offset, of_line)
    if of_line then return hex_id(tvb, offset) end
    return id_stored(tvb, offset)
  end
  local n = tvb:len()
  local t = add_whole(tree, p_k2, tvb)
  if n < 6 then malformed(t, "shorter than the smallest packet") return "K2 (malformed)" end
  t:add(F.len, tvb:range(0, 1))
  local length = tvb:range(0, 1):uint()
  if length ~= n then malformed(t, string.format("length byte %d, packet %d bytes", length, n)) end
  t:add(F.version, tvb:range(1, 1))
  t:add(F.dtype, tvb:range(1, 1))
  local dtype = bit.band(tvb:range(1, 1):uint(), 0x0F)
  local flags = tvb:range(2, 1):uint()
  local ft = t:add(F.flags, tvb:range(2, 1))
  local names = {}
  for _, f in ipairs(flag_names) do if bit.band(flags, f[1]) ~= 0 then table.insert(names, f[2]) end end
  ft:add(F.flags_names, tvb:range(2, 1), table.concat(names, ","))
  for _, field in ipairs({ F.f_encrypted, F.f_working, F.f_resync, F.f_sync, F.f_ack, F.f_receiver, F.f_sender }) do
    ft:add(field, tvb:range(2, 1))
  end
  t:add(F.pnum, tvb:range(3, 1))
  local pnum = tvb:range(3, 1):uint()
  local offset = 4
  local tail = 2
  local encrypted = bit.band(flags, 0x02) ~= 0
  if encrypted then tail = tail + 4 end
  local function need(count, what)
    if offset + count + tail > n then malformed(t, what .. " cut off") return false end
    return true
  end
  if bit.band(flags, 0x80) ~= 0 then
    if not need(6, "sender address") then return "K2 (malformed)" end
    t:add(F.sender, tvb:range(offset, 6), address(offset, sent == true))
    offset = offset + 6
    if bit.band(flags, 0x40) ~= 0 then
      if not need(6, "receiver address") then return "K2 (malformed)" end
      t:add(F.receiver, tvb:range(offset, 6), address(offset, sent == false))
      offset = offset + 6
    end
  elseif bit.band(flags, 0x40) ~= 0 then
    if not need(6, "receiver address") then return "K2 (malformed)" end
    t:add(F.receiver, tvb:range(offset, 6), address(offset, sent == false))
    offset = offset + 6
  end
  if encrypted then
    if not need(1, "key number") then return "K2 (malformed)" end
    t:add(F.key_number, tvb:range(offset, 1))
    offset = offset + 1
  end
  local payload_len = n - offset - tail
  local summary = (dtypes[dtype] or ("DType " .. dtype)) .. " #" .. pnum
  if payload_len > 0 then
    local pt = t:add(F.payload, tvb:range(offset, payload_len))
    if not encrypted then
      summary = summary .. ": " .. dissect_payload(tvb:range(offset, payload_len):tvb(), pt, dtype)
    end
  end
  if encrypted then
    t:add_le(F.auth_code, tvb:range(n - 6, 4))
    if plain ~= nil and plain:len() > 0 then
      local pt = t:add(F.rec_plain, plain:range(0, plain:len()))
      summary = summary .. ": " .. dissect_payload(plain, pt, dtype)
    elseif plain ~= nil and payload_len == 0 then
      summary = summary .. ((dtype == 0 or dtype == 2) and ": receipt positive" or ": empty payload")
    else
      summary = summary .. " (encrypted)"
    end
  end
  local crc_item = t:add_le(F.crc, tvb:range(n - 2, 2))
  if crc16(tvb, 0, n) == 0 then
    t:add(F.crc_status, tvb:range(n - 2, 2), "good"):set_generated()
  else
    t:add(F.crc_status, tvb:range(n - 2, 2), "bad"):set_generated()
    crc_item:add_proto_expert_info(E.bad_crc)
    summary = summary .. " [bad CRC]"
  end
  return summary
end

-- A datagram of an Ethernet line: the prefix, then a K2 packet or an ID
-- exchange message.
local function dissect_datagram(tvb, pinfo, tree, plain, sent)
  local n = tvb:len()
  if n < 3 then
    local t = add_whole(tree, p_k2, tvb)
    malformed(t, "datagram shorter than its prefix")
    return "datagram (malformed)"
  end
  local t = tree:add(F.prefix, tvb:range(0, 3))
  t:add(F.prefix_version, tvb:range(2, 1))
  t:add(F.prefix_kind, tvb:range(2, 1))
  if tvb:range(0, 1):uint() ~= 0xED or tvb:range(1, 1):uint() ~= 0x9C then
    malformed(t, "not the K2 prefix")
    return "not a K2 datagram"
  end
  local kind = bit.band(tvb:range(2, 1):uint(), 0x0F)
  if kind == 0 then
    if n == 3 then malformed(t, "no packet") return "K2 (malformed)" end
    return dissect_k2(tvb:range(3, n - 3):tvb(), pinfo, tree, plain, sent)
  end
  local it = tree:add(p_k2, tvb:range(3, n - 3))
  it:set_text("K2 ID exchange")
  if n < 10 then malformed(it, "ID message too short") return "ID exchange (malformed)" end
  it:add(F.id_kind, tvb:range(3, 1))
  -- This system sends its ID in text order, a device its ID as stored.
  local id = sent == true and hex_id(tvb, 4) or id_stored(tvb, 4)
  it:add(F.id_id, tvb:range(4, 6), id)
  local k = tvb:range(3, 1):uint()
  return "ID " .. (id_kinds[k] or ("kind " .. k)) .. " " .. id
end

-- ---- Serial link frames ---------------------------------------------------------

local function dissect_length_frame(tvb, tree, what)
  local n = tvb:len()
  local t = add_whole(tree, p_k2, tvb)
  t:set_text("K2 serial " .. what)
  if n < 3 then malformed(t, "length frame too short") return nil end
  t:add(F.len, tvb:range(0, 1))
  if tvb:range(0, 1):uint() ~= n then malformed(t, "length byte does not match") end
  local crc_item = t:add_le(F.crc, tvb:range(n - 2, 2))
  if crc16(tvb, 0, n) == 0 then
    t:add(F.crc_status, tvb:range(n - 2, 2), "good"):set_generated()
  else
    t:add(F.crc_status, tvb:range(n - 2, 2), "bad"):set_generated()
    crc_item:add_proto_expert_info(E.bad_crc)
  end
  return t
end

local function dissect_command(tvb, tree)
  local n = tvb:len()
  local t = tree:add(p_k2, tvb:range(0, n))
  t:set_text("K2 serial command")
  if n < 5 then malformed(t, "command frame too short") return "command (malformed)" end
  t:add(F.ser_sync, tvb:range(0, 2))
  local offset = 2
  local address = tvb:range(2, 1):uint()
  local target
  if address == 0x80 and n >= 11 then
    t:add(F.ser_id, tvb:range(3, 6), id_stored(tvb, 3))
    target = id_stored(tvb, 3)
    offset = 9
  else
    t:add(F.ser_short, tvb:range(2, 1))
    target = "address " .. address
    offset = 3
  end
  if offset + 2 > n then malformed(t, "command cut off") return "command (malformed)" end
  local command = tvb:range(offset, 1):uint()
  t:add(F.ser_command, tvb:range(offset, 1))
  t:add(F.ser_check, tvb:range(offset + 1, 1))
  if command == 0x80 and address == 0 then
    -- The search probe: its length frame follows in the same write.
    if offset + 2 < n then
      local lf = dissect_length_frame(tvb:range(offset + 2, n - offset - 2):tvb(), tree, "search probe bits")
      if lf ~= nil and n - offset - 2 > 3 then lf:add(F.ser_probe, tvb:range(offset + 3, n - offset - 5)) end
    end
    return "search probe"
  end
  return (serial_commands[command] or string.format("command 0x%02X", command)) .. " to " .. target
end

local function dissect_serial(tvb, pinfo, tree, frame_type, plain)
  local n = tvb:len()
  if n == 0 then
    malformed(add_whole(tree, p_k2, tvb), "empty frame")
    return "empty"
  end
  if frame_type == 1 or frame_type == 5 then return dissect_command(tvb, tree) end
  if frame_type == 2 then
    local t = tree:add(p_k2, tvb:range(0, n))
    t:set_text("K2 serial reply")
    if n < 2 then malformed(t, "reply too short") return "reply (malformed)" end
    local r = t:add(F.ser_reply, tvb:range(0, 1))
    r:add(F.ser_meaning, tvb:range(0, 1))
    r:add(F.ser_status, tvb:range(0, 1))
    t:add(F.ser_check, tvb:range(1, 1))
    local code = tvb:range(0, 1):uint()
    return "reply " .. (reply_meanings[bit.band(code, 0xF0)] or string.format("0x%02X", code))
  end
  if frame_type == 3 then return dissect_k2(tvb, pinfo, tree, plain, nil) end
  if frame_type == 4 then
    local t = dissect_length_frame(tvb, tree, "connect")
    if t ~= nil and n >= 10 then
      t:add(F.ser_short, tvb:range(1, 1))
      t:add(F.ser_line_id, tvb:range(2, 6), hex_id(tvb, 2))
      return "connect: short address " .. tvb:range(1, 1):uint()
    end
    if t ~= nil then malformed(t, "connect frame too short") end
    return "connect (malformed)"
  end
  if frame_type == 6 then
    local t = tree:add(p_k2, tvb:range(0, n))
    t:set_text("K2 serial search answer")
    t:add(F.ser_answer, tvb:range(0, 1))
    return "search answer"
  end
  if frame_type == 7 then
    local t = tree:add(p_k2, tvb:range(0, n))
    t:set_text("K2 serial query answer")
    if n < 7 then malformed(t, "query answer too short") return "query answer (malformed)" end
    t:add(F.ser_id, tvb:range(1, 6), id_stored(tvb, 1))
    return "query answer " .. id_stored(tvb, 1)
  end
  malformed(tree:add(p_k2, tvb:range(0, n)), "unknown serial frame type")
  return "serial frame type " .. frame_type
end

-- ---- The capture record ------------------------------------------------------------

local HEADER = 36

local function dissect_record(tvb, pinfo, tree)
  pinfo.cols.protocol = "K2"
  local n = tvb:len()
  local t = add_whole(tree, p_rec, tvb)
  if n < HEADER or tvb:range(0, 1):uint() ~= 0x4B or tvb:range(1, 1):uint() ~= 0x32 then
    malformed(t, "not a kavor2 capture record")
    pinfo.cols.info = "malformed capture record"
    return n
  end
  t:add(F.rec_version, tvb:range(2, 1))
  local header_len = tvb:range(3, 1):uint()
  if header_len < HEADER or header_len > n then
    malformed(t, "header length " .. header_len)
    pinfo.cols.info = "malformed capture record"
    return n
  end
  local kind = tvb:range(4, 1):uint()
  local direction = tvb:range(5, 1):uint()
  local frame_type = tvb:range(6, 1):uint()
  t:add(F.rec_kind, tvb:range(4, 1))
  t:add(F.rec_direction, tvb:range(5, 1))
  if kind == 2 then t:add(F.rec_frame_type, tvb:range(6, 1)) end
  t:add(F.rec_fate, tvb:range(7, 1))
  t:add_le(F.rec_line, tvb:range(8, 4))
  local has_device = tvb:range(12, 6):bytes():tohex() ~= "FFFFFFFFFFFF"
  if has_device then t:add(F.rec_device, tvb:range(12, 6), hex_id(tvb, 12)) end
  local raw_len = tvb:range(30, 2):le_uint()
  local plain_len = tvb:range(32, 2):le_uint()
  t:add_le(F.rec_raw_len, tvb:range(30, 2))
  t:add_le(F.rec_plain_len, tvb:range(32, 2))
  if kind == 3 then
    t:add_le(F.rec_dropped, tvb:range(24, 4))
    local take = math.min(raw_len, n - header_len)
    if take > 0 then t:add(F.rec_notice, tvb:range(header_len, take)) end
    pinfo.cols.info = "Capture notice: " .. tvb:range(24, 4):le_uint() .. " records dropped"
    return n
  end
  for _, f in ipairs({ { F.rec_length, 18 }, { F.rec_crc, 19 }, { F.rec_auth, 20 } }) do
    local item = t:add(f[1], tvb:range(f[2], 1))
    if tvb:range(f[2], 1):uint() == 2 then item:add_proto_expert_info(E.failed) end
  end
  local pnum_check = tvb:range(21, 1):uint()
  t:add(F.rec_pnum, tvb:range(21, 1))
  if pnum_check ~= 0 then t:add(F.rec_expected, tvb:range(22, 1)) end
  local key = tvb:range(23, 1):uint()
  t:add(F.rec_key, tvb:range(23, 1))
  if key ~= 0 then t:add_le(F.rec_counter, tvb:range(24, 4)) end
  local verdict = tvb:range(28, 1):uint()
  if verdict ~= 0 then t:add(F.rec_verdict, tvb:range(28, 1)) end

  if header_len + raw_len + plain_len > n then
    malformed(t, string.format("record holds %d bytes, header announces %d", n - header_len, raw_len + plain_len))
    raw_len = math.min(raw_len, n - header_len)
    plain_len = math.max(0, math.min(plain_len, n - header_len - raw_len))
  end
  local raw = tvb:range(header_len, raw_len):tvb()
  local plain = nil
  if plain_len > 0 then plain = tvb:range(header_len + raw_len, plain_len):tvb() end
  local where = "line " .. tvb:range(8, 4):le_uint()
  if has_device then where = where .. " " .. hex_id(tvb, 12) end
  local summary
  if kind == 1 then
    pinfo.cols.protocol = "K2/UDP"
    summary = dissect_datagram(raw, pinfo, tree, plain, direction == 1)
  elseif kind == 2 then
    pinfo.cols.protocol = "K2/serial"
    summary = dissect_serial(raw, pinfo, tree, frame_type, plain)
  else
    malformed(t, "unknown record kind " .. kind)
    summary = "record kind " .. kind
  end
  local arrow = direction == 1 and "->" or "<-"
  local info = string.format("%s %s %s", where, arrow, summary)
  if verdict ~= 0 and verdict ~= 1 then info = info .. " [" .. (verdicts[verdict] or verdict) .. "]" end
  local fate = tvb:range(7, 1):uint()
  if fate ~= 0 and fate ~= 1 then info = info .. " [" .. (fates[fate] or fate) .. "]" end
  pinfo.cols.info = info
  return n
end

-- Whatever the bytes are, a dissection error becomes a malformed mark.
function p_rec.dissector(tvb, pinfo, tree)
  local ok, result = pcall(dissect_record, tvb, pinfo, tree)
  if not ok then
    malformed(add_whole(tree, p_rec, tvb), "cannot be dissected: " .. tostring(result))
    return tvb:len()
  end
  return result
end

function p_k2.dissector(tvb, pinfo, tree)
  pinfo.cols.protocol = "K2"
  local ok, result = pcall(dissect_datagram, tvb, pinfo, tree, nil, nil)
  if not ok then
    malformed(add_whole(tree, p_k2, tvb), "cannot be dissected: " .. tostring(result))
  else
    pinfo.cols.info = result
  end
  return tvb:len()
end

-- Live traffic: any UDP datagram that starts with the K2 prefix.
local function heuristic(tvb, pinfo, tree)
  if tvb:len() < 3 or tvb:range(0, 1):uint() ~= 0xED or tvb:range(1, 1):uint() ~= 0x9C then return false end
  if bit.rshift(tvb:range(2, 1):uint(), 4) ~= 2 then return false end
  p_k2.dissector(tvb, pinfo, tree)
  return true
end

DissectorTable.get("wtap_encap"):add(wtap.USER0, p_rec)
DissectorTable.get("udp.port"):add_for_decode_as(p_k2)
p_k2:register_heuristic("udp", heuristic)
