-- Wireshark dissector for the traffic of pdDrovane: ELI fragments on UDP 60000 (to the domain)
-- and 60001 (to the platform manager), and the log datagrams on UDP 60421. A deployment that
-- uses other ports sets them in the preferences of the protocol drovane (domain_port,
-- manager_port, log_port), for one run: tshark -o drovane.domain_port:61000 ...
--
-- Install: copy or link this file into the personal Lua plugin folder
-- (~/.local/lib/wireshark/plugins/), or load it for one run:
--   tshark -X lua_script:tools/wireshark/drovane.lua -r capture.pcap
--
-- Reassembly follows the domain's own: one slot per receiver (address and port) and sender
-- (platform id, channel id); a fragment that the domain would refuse gets an expert warning,
-- names the line the domain logs for it, and changes the slot as the domain's does. The slots
-- are worked out once, on the first pass over the capture, and every later pass reads the
-- result, so all passes show the same thing. Warnings are of the groups Protocol and Sequence:
-- Malformed is left to the packets that the dissector itself could not take apart.

local PAYLOAD_SIZE = 65503
local HEADER = 4
local ELI_HEADER = 20
local MAX_MESSAGE = 5 * PAYLOAD_SIZE
local ECOA_MARK = 0xEC0A

local BEGIN, MIDDLE, END, BEGIN_END = 0x00, 0x10, 0x20, 0x30
local part_names = { [BEGIN] = "BEGIN", [MIDDLE] = "MIDDLE", [END] = "END", [BEGIN_END] = "BEGIN-END" }
-- The field shows the two bits shifted down, 0 to 3.
local part_codes = { [0] = "BEGIN", [1] = "MIDDLE", [2] = "END", [3] = "BEGIN-END" }
local domain_names = { [1] = "service operations", [2] = "platform" }
local pd_names = { [0] = "platform manager", [1] = "pdDrovane" }
local id_names = {
    [1] = "PLATFORM_STATUS",
    [2] = "PLATFORM_STATUS_REQUEST",
    [3] = "UNKNOWN_OPERATION",
    [4] = "VERSIONED_DATA_PULL",
}
local status_names = { [0] = "down", [1] = "up" }
local euid_names = { [0xFFFFFFFF] = "all versioned data" }

local eli = Proto("drovane", "Drovane ELI")

local f = {
    plid = ProtoField.uint8("drovane.plid", "Platform id", base.DEC, nil, 0x0F),
    part = ProtoField.uint8("drovane.part", "Part", base.DEC, part_codes, 0x30),
    spare = ProtoField.uint8("drovane.spare", "Spare bits", base.HEX, nil, 0xC0),
    chanid = ProtoField.uint8("drovane.chanid", "Channel id", base.DEC),
    counter = ProtoField.uint16("drovane.counter", "Counter", base.DEC),
    content_length = ProtoField.uint32("drovane.content_length", "Message bytes in this fragment"),
    mark = ProtoField.uint16("drovane.eli.mark", "ECOA mark", base.HEX),
    version = ProtoField.uint8("drovane.eli.version", "Version", base.DEC),
    domain = ProtoField.uint8("drovane.eli.domain", "Domain", base.DEC, domain_names),
    logical_platform = ProtoField.uint32("drovane.eli.logical_platform", "Logical platform",
        base.DEC, pd_names),
    id = ProtoField.uint32("drovane.eli.id", "Message ID", base.DEC, id_names),
    uid = ProtoField.uint32("drovane.eli.uid", "Service operation UID", base.HEX_DEC),
    payload_size = ProtoField.uint32("drovane.eli.payload_size", "Payload size", base.DEC),
    sequence_number = ProtoField.uint32("drovane.eli.sequence_number", "Sequence number", base.DEC),
    status = ProtoField.uint32("drovane.status", "Status", base.DEC, status_names),
    deployment_id = ProtoField.uint32("drovane.deployment_id", "Deployment identifier", base.HEX),
    euid = ProtoField.uint32("drovane.euid", "EUID", base.HEX, euid_names),
    payload = ProtoField.bytes("drovane.payload", "Payload"),
    fragment = ProtoField.framenum("drovane.fragment", "Fragment in frame"),
    fragment_count = ProtoField.uint32("drovane.fragment_count", "Fragments"),
    reassembled_in = ProtoField.framenum("drovane.reassembled_in", "Reassembled in frame"),
    reassembled_length = ProtoField.uint32("drovane.reassembled_length", "Reassembled length"),
    domain_log = ProtoField.string("drovane.domain_log", "pdDrovane logs"),
}
eli.fields = {
    f.plid, f.part, f.spare, f.chanid, f.counter, f.content_length, f.mark, f.version, f.domain,
    f.logical_platform, f.id, f.uid, f.payload_size, f.sequence_number, f.status,
    f.deployment_id, f.euid, f.payload, f.fragment, f.fragment_count, f.reassembled_in,
    f.reassembled_length, f.domain_log,
}

local W = expert.severity.WARN
local e = {
    short_datagram = ProtoExpert.new("drovane.expert.short_datagram",
        "Datagram shorter than the fragment header", expert.group.PROTOCOL, W),
    out_of_order = ProtoExpert.new("drovane.expert.out_of_order",
        "Fragment out of order for its sender", expert.group.SEQUENCE, W),
    second_message = ProtoExpert.new("drovane.expert.second_message",
        "New message before the sender completed the last", expert.group.SEQUENCE, W),
    no_mark = ProtoExpert.new("drovane.expert.no_mark", "No ECOA mark in the ELI header",
        expert.group.PROTOCOL, W),
    short_header = ProtoExpert.new("drovane.expert.short_header",
        "Fragment shorter than the ELI header", expert.group.PROTOCOL, W),
    not_full = ProtoExpert.new("drovane.expert.not_full", "Fragment not of full size (65503)",
        expert.group.PROTOCOL, W),
    too_large = ProtoExpert.new("drovane.expert.too_large", "ELI payload size too large",
        expert.group.PROTOCOL, W),
    size_mismatch = ProtoExpert.new("drovane.expert.size_mismatch",
        "Sizes disagree with the ELI header", expert.group.PROTOCOL, W),
    truncated = ProtoExpert.new("drovane.expert.truncated",
        "Datagram cut short by the capture: not reassembled", expert.group.PROTOCOL, W),
    short_payload = ProtoExpert.new("drovane.expert.short_payload",
        "Payload shorter than its first word: the domain drops the message",
        expert.group.PROTOCOL, W),
    ignored = ProtoExpert.new("drovane.expert.ignored", "Domain ignored by pdDrovane",
        expert.group.PROTOCOL, expert.severity.NOTE),
}
eli.experts = {
    e.short_datagram, e.out_of_order, e.second_message, e.no_mark, e.short_header, e.not_full,
    e.too_large, e.size_mismatch, e.truncated, e.short_payload, e.ignored,
}

-- The domain's log lines for refused fragments, without the line end.
local L = {
    second = "reassemble ERROR - received a 2nd message from same sender without completing 1st!",
    short_datagram = "reassemble ERROR - received a datagram shorter than the fragment header (4)",
    begin_short = "reassemble ERROR - received a BEGIN message shorter than the ELI header (20)",
    begin_no_mark = "reassemble ERROR - incorrect message format (no ECOA mark in ELI header)",
    begin_not_full = "reassemble ERROR - received a BEGIN message not of full size (65503)",
    begin_overflow = "reassemble ERROR - ELI header payload size too large to hold a message",
    begin_too_large = "reassemble ERROR - received a BEGIN message with message size > 327515",
    begin_longer = "reassemble ERROR - received a BEGIN message longer than its ELI header message size",
    middle_before = "reassemble ERROR - MIDDLE received before BEGIN",
    middle_not_full = "reassemble ERROR - received a MIDDLE message not of full size (65503)",
    middle_overflow = "reassemble ERROR - received a MIDDLE message beyond the expected message size",
    end_before = "reassemble ERROR - END received before BEGIN",
    total = "reassemble ERROR - Total assembled size does not match expected payload size",
    be_short = "reassemble ERROR - received a BEGIN-END message shorter than the ELI header (20)",
    be_no_mark = "reassemble ERROR -  incorrect message format (no ECOA mark in ELI header)",
    be_too_large = "reassemble ERROR -  received a BEGIN-END message with payload size > 65503",
    be_mismatch = "reassemble ERROR -  message size received is not the same as ELI Header payload size",
}

-- First-pass results: per frame number, what reassembly made of it. Slots: per receiver and
-- sender, the message being assembled.
local frames = {}
local slots = {}

function eli.init()
    frames = {}
    slots = {}
end

local function be16(s, i)
    return s:byte(i) * 256 + s:byte(i + 1)
end

local function be32(s, i)
    return ((s:byte(i) * 256 + s:byte(i + 1)) * 256 + s:byte(i + 2)) * 256 + s:byte(i + 3)
end

-- One refusal: its expert field, what is wrong, and the domain's line.
local function refuse(r, expert_field, text, line)
    r.problems[#r.problems + 1] = { expert = expert_field, text = text, line = line }
end

-- Runs the domain's reassembly for one datagram (first pass only). `content` is the fragment's
-- message bytes as a string.
local function reassemble(key, part, content, number)
    local r = { problems = {} }
    local slot = slots[key]
    local n = #content

    local function abandon()
        if slot then
            refuse(r, e.second_message, "partial message of frame " .. slot.frames[1] ..
                " discarded", L.second)
            slots[key] = nil
            slot = nil
        end
    end

    if part == BEGIN then
        abandon()
        if n < ELI_HEADER then
            refuse(r, e.short_header, "BEGIN of " .. n .. " bytes", L.begin_short)
        elseif be16(content, 1) ~= ECOA_MARK then
            refuse(r, e.no_mark, "BEGIN without the ECOA mark", L.begin_no_mark)
        elseif n ~= PAYLOAD_SIZE then
            refuse(r, e.not_full, "BEGIN carries " .. n .. " message bytes", L.begin_not_full)
        else
            local size = be32(content, 13)
            if size > 0xFFFFFFFF - ELI_HEADER then
                refuse(r, e.too_large, "payload size " .. size .. " overflows", L.begin_overflow)
            elseif size + ELI_HEADER > MAX_MESSAGE then
                refuse(r, e.too_large, "message of " .. (size + ELI_HEADER) ..
                    " bytes exceeds 327515", L.begin_too_large)
            elseif size + ELI_HEADER < PAYLOAD_SIZE then
                refuse(r, e.size_mismatch, "message of " .. (size + ELI_HEADER) ..
                    " bytes is shorter than its BEGIN", L.begin_longer)
            else
                slots[key] = { expected = size + ELI_HEADER, size = n, chunks = { content },
                    frames = { number } }
                r.assembling = true
            end
        end
    elseif part == MIDDLE then
        if not slot then
            refuse(r, e.out_of_order, "MIDDLE without a BEGIN from this sender", L.middle_before)
        elseif n ~= PAYLOAD_SIZE then
            refuse(r, e.not_full, "MIDDLE carries " .. n .. " message bytes; the END will fail",
                L.middle_not_full)
        elseif slot.expected - slot.size < PAYLOAD_SIZE then
            refuse(r, e.size_mismatch, "MIDDLE runs past the message of " .. slot.expected ..
                " bytes; partial message discarded", L.middle_overflow)
            slots[key] = nil
        else
            slot.chunks[#slot.chunks + 1] = content
            slot.frames[#slot.frames + 1] = number
            slot.size = slot.size + n
            r.assembling = true
        end
    elseif part == END then
        if not slot then
            refuse(r, e.out_of_order, "END without a BEGIN from this sender", L.end_before)
        elseif n ~= slot.expected - slot.size then
            refuse(r, e.size_mismatch, "assembled " .. (slot.size + n) .. " bytes, ELI header says "
                .. slot.expected, L.total)
            slots[key] = nil
        else
            slot.chunks[#slot.chunks + 1] = content
            slot.frames[#slot.frames + 1] = number
            r.message = table.concat(slot.chunks)
            r.message_frames = slot.frames
            for _, fn in ipairs(slot.frames) do
                if frames[fn] and fn ~= number then
                    frames[fn].reassembled_in = number
                end
            end
            slots[key] = nil
        end
    else -- BEGIN-END
        abandon()
        if n < ELI_HEADER then
            refuse(r, e.short_header, "BEGIN-END of " .. n .. " bytes", L.be_short)
        elseif be16(content, 1) ~= ECOA_MARK then
            refuse(r, e.no_mark, "BEGIN-END without the ECOA mark", L.be_no_mark)
        else
            local size = be32(content, 13)
            if size > PAYLOAD_SIZE - 1 then
                refuse(r, e.too_large, "payload size " .. size .. " is more than 65502",
                    L.be_too_large)
            elseif n - ELI_HEADER ~= size then
                refuse(r, e.size_mismatch, "carries " .. (n - ELI_HEADER) ..
                    " payload bytes, ELI header says " .. size, L.be_mismatch)
            else
                r.whole = true
            end
        end
    end
    return r
end

local function add_problems(tree, r)
    for _, p in ipairs(r.problems) do
        tree:add_proto_expert_info(p.expert, p.text)
        if p.line then
            tree:add(f.domain_log, p.line):set_generated()
        end
    end
end

-- The payload of a whole platform message; returns a summary for the Info column.
local function dissect_payload(tvb, tree, id, size)
    local avail = tvb:len() - ELI_HEADER
    if size == 0 or avail <= 0 then
        if (id == 1 or id == 4) then
            tree:add_proto_expert_info(e.short_payload)
        end
        return ""
    end
    local p = tvb:range(ELI_HEADER, math.min(avail, size))
    if (id == 1 or id == 3 or id == 4) and p:len() < 4 then
        if id ~= 3 then
            tree:add_proto_expert_info(e.short_payload)
        end
        tree:add(f.payload, p)
        return ""
    end
    if id == 1 then
        local status = p:range(0, 4):uint()
        tree:add(f.status, p:range(0, 4))
        local text = " status " .. (status_names[status] or tostring(status))
        if p:len() >= 8 then
            tree:add_le(f.deployment_id, p:range(4, 4))
            text = text .. string.format(" deploymentID 0x%08X", p:range(4, 4):le_uint())
        end
        return text
    elseif id == 3 or id == 4 then
        local euid = p:range(0, 4):uint()
        tree:add(f.euid, p:range(0, 4))
        return string.format(" euid 0x%08X", euid)
    end
    tree:add(f.payload, p)
    return ""
end

-- The ELI header at the start of `tvb`, and the payload when the message is whole.
local function dissect_eli(tvb, tree, whole)
    local t = tree:add(eli, tvb:range(0, math.min(tvb:len(), ELI_HEADER)), "ELI header")
    local mark = tvb:range(0, 2):uint()
    local mi = t:add(f.mark, tvb:range(0, 2))
    if mark ~= ECOA_MARK then
        mi:append_text(" (not the ECOA mark 0xec0a)")
    end
    t:add(f.version, tvb:range(2, 1))
    local domain = tvb:range(3, 1):uint()
    t:add(f.domain, tvb:range(3, 1))
    t:add(f.logical_platform, tvb:range(4, 4))
    local id = tvb:range(8, 4):uint()
    if domain == 1 then
        t:add(f.uid, tvb:range(8, 4))
    else
        t:add(f.id, tvb:range(8, 4))
    end
    local size = tvb:range(12, 4):uint()
    t:add(f.payload_size, tvb:range(12, 4))
    t:add(f.sequence_number, tvb:range(16, 4))
    local name
    if domain == 2 then
        name = id_names[id] or ("platform message " .. id)
    elseif domain == 1 then
        name = string.format("service operation 0x%08X", id)
    else
        name = "domain " .. domain
        t:add_proto_expert_info(e.ignored)
    end
    local info = name .. " from PD " .. tvb:range(4, 4):uint()
    if whole and domain == 2 then
        info = info .. dissect_payload(tvb, t, id, size)
    elseif whole and size > 0 and tvb:len() > ELI_HEADER then
        t:add(f.payload, tvb:range(ELI_HEADER))
    end
    return info
end

function eli.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    pinfo.cols.protocol = "Drovane"
    local root = tree:add(eli, tvb:range(0, len))
    if len < HEADER then
        root:add_proto_expert_info(e.short_datagram, "datagram of " .. len .. " bytes")
        root:add(f.domain_log, L.short_datagram):set_generated()
        pinfo.cols.info = "Short datagram (" .. len .. " bytes)"
        return len
    end
    local b0 = tvb:range(0, 1)
    local part = bit.band(b0:uint(), 0x30)
    local plid = bit.band(b0:uint(), 0x0F)
    local chanid = tvb:range(1, 1):uint()
    local counter = tvb:range(2, 2):uint()
    root:add(f.plid, b0)
    root:add(f.part, b0)
    root:add(f.spare, b0)
    root:add(f.chanid, tvb:range(1, 1))
    root:add(f.counter, tvb:range(2, 2))
    root:add(f.content_length, len - HEADER):set_generated()
    root:append_text(string.format(", %s, platform %d, channel %d, counter %d", part_names[part],
        plid, chanid, counter))

    local number = pinfo.number
    local r = frames[number]
    if not r then
        if tvb:reported_len() ~= len then
            r = { problems = {} }
            refuse(r, e.truncated, "captured " .. len .. " of " .. tvb:reported_len() .. " bytes")
        else
            local key = tostring(pinfo.dst) .. ":" .. pinfo.dst_port .. "/" .. plid .. "/" .. chanid
            r = reassemble(key, part, len > HEADER and tvb:raw(HEADER, len - HEADER) or "", number)
        end
        frames[number] = r
    end
    add_problems(root, r)

    local info = part_names[part] .. string.format(" %d/%d #%d", plid, chanid, counter)
    local content = len - HEADER
    if (part == BEGIN or part == BEGIN_END) and content >= ELI_HEADER then
        info = info .. ": " .. dissect_eli(tvb:range(HEADER):tvb(), root, r.whole == true)
    elseif content > 0 and not r.message then
        root:add(f.payload, tvb:range(HEADER))
    end
    if r.reassembled_in then
        root:add(f.reassembled_in, r.reassembled_in):set_generated()
    end
    if r.message then
        local whole = ByteArray.new(r.message, true):tvb("Reassembled ELI message")
        local t = root:add(eli, whole:range(0, whole:len()), "Reassembled ELI message")
        t:add(f.fragment_count, #r.message_frames):set_generated()
        for _, fn in ipairs(r.message_frames) do
            t:add(f.fragment, fn):set_generated()
        end
        t:add(f.reassembled_length, whole:len()):set_generated()
        info = info .. " (reassembled " .. whole:len() .. " bytes): " .. dissect_eli(whole, t, true)
    end
    if #r.problems > 0 then
        info = info .. " [refused: " .. r.problems[#r.problems].text .. "]"
    end
    pinfo.cols.info = info
    return len
end

-- Log datagrams: one line of pdDrovane each.
local log = Proto("drovane_log", "Drovane log line")
local lf = {
    line = ProtoField.string("drovane_log.line", "Line"),
    kind = ProtoField.string("drovane_log.kind", "Kind"),
    tag = ProtoField.string("drovane_log.tag", "Tag"),
    source = ProtoField.string("drovane_log.source", "Source"),
    level = ProtoField.string("drovane_log.level", "Level"),
    seconds = ProtoField.uint32("drovane_log.seconds", "Seconds"),
    nanoseconds = ProtoField.uint32("drovane_log.nanoseconds", "Nanoseconds"),
    time = ProtoField.absolute_time("drovane_log.time", "Time stamp", base.LOCAL),
    text = ProtoField.string("drovane_log.text", "Text"),
    instance = ProtoField.string("drovane_log.instance", "Module instance"),
    state = ProtoField.string("drovane_log.state", "Module state"),
}
log.fields = {
    lf.line, lf.kind, lf.tag, lf.source, lf.level, lf.seconds, lf.nanoseconds, lf.time, lf.text,
    lf.instance, lf.state,
}
local le = {
    bad_time = ProtoExpert.new("drovane_log.expert.bad_time", "Time stamp out of range",
        expert.group.PROTOCOL, W),
    untagged = ProtoExpert.new("drovane_log.expert.untagged", "Line without a known tag",
        expert.group.PROTOCOL, expert.severity.NOTE),
}
log.experts = { le.bad_time, le.untagged }

local kinds = { ["$3_"] = "state", ["$4_"] = "container", ["$5_"] = "module" }

-- A "%d" field of the line as the unsigned 32-bit number it was formatted from, or nil.
local function u32(digits)
    local v = tonumber(digits)
    if not v or v < -2147483648 or v > 4294967295 then
        return nil
    end
    if v < 0 then
        v = v + 4294967296
    end
    return v
end

function log.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    pinfo.cols.protocol = "Drovane log"
    local t = tree:add(log, tvb:range(0, len))
    if len == 0 then
        t:add(lf.kind, "other"):set_generated()
        t:add_proto_expert_info(le.untagged)
        pinfo.cols.info = "(empty)"
        return 0
    end
    local s = tvb:raw(0, len)
    t:add(lf.line, tvb:range(0, len))
    local tag = s:sub(1, 3)
    local kind = kinds[tag] or "other"
    t:add(lf.kind, kind):set_generated()
    pinfo.cols.info = kind .. " " .. s:gsub("[%c]", " ")
    if kind == "other" then
        t:add_proto_expert_info(le.untagged)
        return len
    end
    t:add(lf.tag, tvb:range(0, 3))
    if kind == "state" then
        local instance, state = s:match("^%$3_(.*):([A-Z]+)$")
        if instance then
            t:add(lf.instance, tvb:range(3, #instance))
            t:add(lf.state, tvb:range(3 + #instance + 1, #state))
        end
        return len
    end
    -- "$4_<source>~<level>/<seconds> <nanoseconds>:<text>", the same for "$5_".
    local source, level, sec, nsec, colon = s:match("^...([^~]*)~([^/]*)/(%-?%d+) (%-?%d+)():")
    if not source then
        return len
    end
    local pos = 3
    if #source > 0 then
        t:add(lf.source, tvb:range(pos, #source))
    end
    pos = pos + #source + 1
    if #level > 0 then
        t:add(lf.level, tvb:range(pos, #level))
    end
    pos = pos + #level + 1
    local seconds, nanoseconds = u32(sec), u32(nsec)
    local time_range = tvb:range(pos, #sec + 1 + #nsec)
    if seconds then
        t:add(lf.seconds, tvb:range(pos, #sec), seconds)
    end
    if nanoseconds then
        t:add(lf.nanoseconds, tvb:range(pos + #sec + 1, #nsec), nanoseconds)
    end
    if seconds and nanoseconds and nanoseconds < 1000000000 then
        t:add(lf.time, time_range, NSTime.new(seconds, nanoseconds))
    else
        t:add_proto_expert_info(le.bad_time, "time stamp " .. sec .. " " .. nsec)
    end
    if colon < len then
        t:add(lf.text, tvb:range(colon, len - colon))
    end
    return len
end

eli.prefs.domain_port = Pref.uint("Domain's port", 60000,
    "UDP port on which pdDrovane receives ELI fragments (0: none)")
eli.prefs.manager_port = Pref.uint("Platform manager's port", 60001,
    "UDP port on which the platform manager receives ELI fragments (0: none)")
eli.prefs.log_port = Pref.uint("Log port", 60421,
    "UDP port on which the monitoring tool receives the log datagrams of pdDrovane (0: none)")

-- The ports this file added, so that a change of the preferences takes back exactly those and
-- leaves what "Decode As" set alone.
local registered = {}

local function register_ports()
    local udp = DissectorTable.get("udp.port")
    for port, proto in pairs(registered) do
        udp:remove(port, proto)
    end
    registered = {}
    for _, entry in ipairs({ { eli.prefs.domain_port, eli }, { eli.prefs.manager_port, eli },
                             { eli.prefs.log_port, log } }) do
        local port, proto = entry[1], entry[2]
        if port > 0 and port < 65536 and not registered[port] then
            udp:add(port, proto)
            registered[port] = proto
        end
    end
end

function eli.prefs_changed()
    register_ports()
end

register_ports()
