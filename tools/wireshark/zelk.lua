-- zelk.lua: Wireshark/tshark dissector for the ZelkParser message protocol.
--
-- Install: copy this file into the personal Lua plugins folder (for
-- Wireshark 4.0 on Linux, ~/.local/lib/wireshark/plugins/), or load it for
-- one run with `tshark -X lua_script:zelk.lua`. Needs Wireshark 4.0 (Lua 5.2
-- with bit32).
--
-- Preferences:
--   zelk.tcp_port  TCP port dissected as this protocol (default 7070, the
--                  port `zelk listen` uses); other ports are found by a
--                  heuristic on the first segment of a connection.
--   zelk.key       the 16-byte body key as 32 hex digits; enciphered bodies
--                  are deciphered and dissected when it is set.
--
-- How the stream is taken apart. The dissector never asks TCP to reassemble:
-- a file record can be gigabytes long, and TCP reassembly would hold it in
-- memory. Instead each direction of a connection runs a small receiver of its
-- own, fed segment by segment in the first pass. It collects the units that
-- are bounded (the 11-byte header, a record up to its value's end, an
-- enciphered body; at most 1024000 bytes plus a head each) and shows each unit
-- in the frame where it completes, from the reassembled bytes when it spans
-- segments. File contents are never collected: every segment shows which
-- bytes of the file it carries. What the first pass found is kept per frame,
-- so later passes (and clicks in the GUI) show the same thing.

local zelk = Proto("zelk", "ZelkParser message protocol")

local HEADER_SIZE = 11
local MAX_PARAMS = 128
local MAX_BODY_LEN = 1024000
local START_BYTE = 0x02
local TWO32 = 4294967296

local band, bxor = bit32.band, bit32.bxor

------------------------------------------------------------------------------
-- Record types
------------------------------------------------------------------------------

local PT_BYTE, PT_WORD, PT_DWORD = 1, 2, 3
local PT_DATA, PT_VARIANT, PT_GUID, PT_STR, PT_FILE = 16, 17, 18, 19, 20

local type_names = {
    [PT_BYTE] = "byte", [PT_WORD] = "word", [PT_DWORD] = "dword", [PT_DATA] = "data",
    [PT_VARIANT] = "variant", [PT_GUID] = "guid", [PT_STR] = "str", [PT_FILE] = "file",
}
-- Value size of the scalar types; the others carry a 4-byte length.
local scalar_size = { [PT_BYTE] = 1, [PT_WORD] = 2, [PT_DWORD] = 4 }

-- VARIANT types, for the blob's vt word.
local VT_BSTR, VT_ARRAY, VT_BYREF = 8, 0x2000, 0x4000
local vt_names = {
    [0] = "VT_EMPTY", [1] = "VT_NULL", [2] = "VT_I2", [3] = "VT_I4", [4] = "VT_R4", [5] = "VT_R8",
    [6] = "VT_CY", [7] = "VT_DATE", [8] = "VT_BSTR", [9] = "VT_DISPATCH", [10] = "VT_ERROR",
    [11] = "VT_BOOL", [12] = "VT_VARIANT", [13] = "VT_UNKNOWN", [14] = "VT_DECIMAL", [16] = "VT_I1",
    [17] = "VT_UI1", [18] = "VT_UI2", [19] = "VT_UI4", [20] = "VT_I8", [21] = "VT_UI8", [22] = "VT_INT",
    [23] = "VT_UINT", [24] = "VT_VOID", [25] = "VT_HRESULT", [36] = "VT_RECORD",
}
-- How a scalar VARIANT value (or an array element) reads: signed, unsigned,
-- floating or boolean, and its size in bytes.
local vt_kinds = {
    [2] = { "i", 2 }, [3] = { "i", 4 }, [4] = { "f", 4 }, [5] = { "f", 8 }, [6] = { "i", 8 },
    [7] = { "f", 8 }, [10] = { "i", 4 }, [11] = { "b", 2 }, [16] = { "i", 1 }, [17] = { "u", 1 },
    [18] = { "u", 2 }, [19] = { "u", 4 }, [20] = { "i", 8 }, [21] = { "u", 8 }, [22] = { "i", 4 },
    [23] = { "u", 4 }, [25] = { "i", 4 },
}

local function vt_text(vt)
    local base = band(vt, 0x0FFF)
    local name = vt_names[base] or string.format("VT_%d", base)
    if band(vt, VT_ARRAY) ~= 0 then name = "VT_ARRAY|" .. name end
    if band(vt, VT_BYREF) ~= 0 then name = "VT_BYREF|" .. name end
    if band(vt, 0x8000) ~= 0 then name = "VT_RESERVED|" .. name end
    return name
end

------------------------------------------------------------------------------
-- Fields
------------------------------------------------------------------------------

local f = {
    msg = ProtoField.uint32("zelk.msg", "Message number", base.DEC,
        nil, nil, "Number of the message in its direction of the connection"),
    start = ProtoField.uint8("zelk.start", "Start byte", base.HEX),
    cmd = ProtoField.uint16("zelk.cmd", "Command", base.HEX),
    seq = ProtoField.uint16("zelk.seq", "Sequence number", base.DEC),
    encrypt = ProtoField.uint8("zelk.encrypt", "Encrypt flag", base.HEX),
    count = ProtoField.uint8("zelk.count", "Parameter count", base.DEC),
    body_len = ProtoField.uint32("zelk.body_len", "Body length", base.DEC),
    param = ProtoField.uint8("zelk.param", "Parameter", base.DEC, nil, nil, "Position of the record in the body"),
    ptype = ProtoField.uint8("zelk.param.type", "Type", base.DEC, type_names),
    pid = ProtoField.uint8("zelk.param.id", "Id", base.DEC),
    plen = ProtoField.uint32("zelk.param.len", "Value length", base.DEC),
    byte = ProtoField.uint8("zelk.param.byte", "Byte", base.HEX_DEC),
    word = ProtoField.uint16("zelk.param.word", "Word", base.HEX_DEC),
    dword = ProtoField.uint32("zelk.param.dword", "Double word", base.HEX_DEC),
    str = ProtoField.string("zelk.param.str", "String"),
    data = ProtoField.bytes("zelk.param.data", "Data"),
    guid = ProtoField.guid("zelk.param.guid", "GUID"),
    vt = ProtoField.uint16("zelk.param.variant.vt", "VARIANT type", base.HEX),
    v_reserved = ProtoField.bytes("zelk.param.variant.reserved", "Reserved words"),
    v_value = ProtoField.bytes("zelk.param.variant.value", "Value bytes"),
    v_int = ProtoField.int64("zelk.param.variant.int", "Value"),
    v_uint = ProtoField.uint64("zelk.param.variant.uint", "Value"),
    v_float = ProtoField.double("zelk.param.variant.float", "Value"),
    v_bool = ProtoField.bool("zelk.param.variant.bool", "Value"),
    v_pointer = ProtoField.uint32("zelk.param.variant.pointer", "Sender's pointer", base.HEX),
    v_pvdata = ProtoField.uint32("zelk.param.variant.pvdata", "Sender's data pointer (pvData)", base.HEX),
    v_bstr = ProtoField.string("zelk.param.variant.bstr", "String"),
    v_data_offset = ProtoField.uint32("zelk.param.variant.data_offset", "Element data offset", base.DEC),
    v_data_len = ProtoField.uint32("zelk.param.variant.data_len", "Element data length", base.DEC),
    v_dims = ProtoField.uint16("zelk.param.variant.dims", "Dimensions", base.DEC),
    v_features = ProtoField.uint16("zelk.param.variant.features", "Features", base.HEX),
    v_elem_size = ProtoField.uint32("zelk.param.variant.elem_size", "Element size", base.DEC),
    v_locks = ProtoField.uint32("zelk.param.variant.locks", "Locks", base.DEC),
    v_elements = ProtoField.uint32("zelk.param.variant.elements", "Elements", base.DEC),
    v_lbound = ProtoField.int32("zelk.param.variant.lbound", "Lower bound", base.DEC),
    v_array = ProtoField.bytes("zelk.param.variant.array_data", "Element data"),
    v_e_int = ProtoField.int64("zelk.param.variant.element.int", "Element"),
    v_e_uint = ProtoField.uint64("zelk.param.variant.element.uint", "Element"),
    v_e_float = ProtoField.double("zelk.param.variant.element.float", "Element"),
    v_e_bool = ProtoField.bool("zelk.param.variant.element.bool", "Element"),
    file_len = ProtoField.uint32("zelk.param.file_len", "File length", base.DEC),
    file_piece = ProtoField.none("zelk.file", "File contents"),
    file_offset = ProtoField.uint32("zelk.file.offset", "Offset in the file", base.DEC),
    file_piece_len = ProtoField.uint32("zelk.file.piece_len", "Bytes in this segment", base.DEC),
    file_first = ProtoField.framenum("zelk.file.first_frame", "Contents start in frame"),
    file_last = ProtoField.framenum("zelk.file.last_frame", "Contents end in frame"),
    cipher = ProtoField.bytes("zelk.cipher", "Enciphered body"),
    plain_len = ProtoField.uint32("zelk.plain_len", "Plain body length", base.DEC),
    deciphered_by = ProtoField.string("zelk.deciphered_by", "Deciphered by"),
    pad = ProtoField.uint8("zelk.pad", "Pad count", base.DEC),
    fragment = ProtoField.none("zelk.fragment", "Part of a unit"),
    unit_first = ProtoField.framenum("zelk.unit.first_frame", "Starts in frame"),
    unit_last = ProtoField.framenum("zelk.unit.last_frame", "Completes in frame"),
    msg_frame = ProtoField.framenum("zelk.msg_frame", "Header in frame"),
    junk = ProtoField.bytes("zelk.junk", "Bytes not taken as a message"),
    retrans = ProtoField.bytes("zelk.retransmitted", "Bytes already seen"),
}
local field_list = {}
for _, v in pairs(f) do field_list[#field_list + 1] = v end
zelk.fields = field_list

local ex = {
    bad_start = ProtoExpert.new("zelk.bad_start", "Bad start byte",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_count = ProtoExpert.new("zelk.bad_count", "Parameter count above 128",
        expert.group.MALFORMED, expert.severity.ERROR),
    unknown_type = ProtoExpert.new("zelk.unknown_type", "Unknown record type",
        expert.group.MALFORMED, expert.severity.ERROR),
    too_long = ProtoExpert.new("zelk.too_long", "Length beyond the limit",
        expert.group.MALFORMED, expert.severity.ERROR),
    bad_block = ProtoExpert.new("zelk.bad_block", "Enciphered body of a length no receiver accepts",
        expert.group.MALFORMED, expert.severity.ERROR),
    cipher_failed = ProtoExpert.new("zelk.cipher_failed", "Enciphered body fails its checks",
        expert.group.DECRYPTION, expert.severity.ERROR),
    no_key = ProtoExpert.new("zelk.no_key", "Enciphered body not deciphered",
        expert.group.DECRYPTION, expert.severity.NOTE),
    bad_key = ProtoExpert.new("zelk.bad_key", "The zelk.key preference is not 32 hex digits",
        expert.group.DECRYPTION, expert.severity.WARN),
    plain_mismatch = ProtoExpert.new("zelk.plain_mismatch", "Deciphered body and its records disagree",
        expert.group.MALFORMED, expert.severity.ERROR),
    len_mismatch = ProtoExpert.new("zelk.len_mismatch", "Body length differs from the records' size",
        expert.group.PROTOCOL, expert.severity.WARN),
    empty_body = ProtoExpert.new("zelk.empty_body", "Header alone, though its count or body length says more",
        expert.group.PROTOCOL, expert.severity.NOTE),
    odd_value = ProtoExpert.new("zelk.odd_value", "Value not as its type is written",
        expert.group.PROTOCOL, expert.severity.WARN),
    missing = ProtoExpert.new("zelk.missing", "Bytes missing from the capture",
        expert.group.SEQUENCE, expert.severity.WARN),
    refused = ProtoExpert.new("zelk.refused", "Bytes after a refused message",
        expert.group.MALFORMED, expert.severity.NOTE),
    internal = ProtoExpert.new("zelk.internal", "Dissector failure",
        expert.group.UNDECODED, expert.severity.ERROR),
}
zelk.experts = { ex.bad_start, ex.bad_count, ex.unknown_type, ex.too_long, ex.bad_block, ex.cipher_failed,
    ex.no_key, ex.bad_key, ex.plain_mismatch, ex.len_mismatch, ex.empty_body, ex.odd_value, ex.missing,
    ex.refused, ex.internal }

zelk.prefs.tcp_port = Pref.uint("TCP port", 7070, "TCP port dissected as this protocol")
zelk.prefs.key = Pref.string("Body key", "",
    "The 16-byte key of enciphered bodies as 32 hex digits; empty: bodies are shown enciphered")

zelk.prefs.native_cipher = Pref.bool("Decipher in C", true,
    "Decipher with the zelk_cipher module (zelk_cipher.so or .dll beside this script) when it is found")

-- The C module that deciphers, when it lies beside this script or on Lua's
-- own search path; nil otherwise (the Lua code below deciphers then).
local native_cipher
do
    local here = debug and debug.getinfo and debug.getinfo(1, "S").source:match("^@(.*[/\\])") or nil
    local saved = package.cpath
    if here then package.cpath = here .. "?.so;" .. here .. "?.dll;" .. saved end
    local ok, mod = pcall(require, "zelk_cipher")
    package.cpath = saved
    if ok and type(mod) == "table" and type(mod.decipher) == "function" then native_cipher = mod end
end

local f_tcp_seq = Field.new("tcp.seq")
local f_tcp_stream = Field.new("tcp.stream")
-- Bit 0 set: the connection's SYN is in the capture.
local ok_completeness, f_tcp_completeness = pcall(Field.new, "tcp.completeness")
if not ok_completeness then f_tcp_completeness = nil end

------------------------------------------------------------------------------
-- Body cipher: 16-round TEA on big-endian words, blocks chained both ways
------------------------------------------------------------------------------

local DELTA = 0x9E3779B9
-- The running sum before each of the 16 deciphering rounds: 16 * DELTA down.
local ROUND_SUMS = {}
for i = 1, 16 do ROUND_SUMS[i] = (DELTA * (17 - i)) % TWO32 end

-- The rounds use plain arithmetic on exact integers wherever it serves (a
-- shift left is a product, a shift right a division after taking off the
-- low bits), so that each half-round calls into bit32 once, for the
-- exclusive or, which reduces its arguments modulo 2^32 itself.
local function tea_decipher(y, z, k1, k2, k3, k4)
    for i = 1, 16 do
        local sum = ROUND_SUMS[i]
        z = (z - bxor(y * 16 + k3, y + sum, (y - y % 32) / 32 + k4)) % TWO32
        y = (y - bxor(z * 16 + k1, z + sum, (z - z % 32) / 32 + k2)) % TWO32
    end
    return y, z
end

-- The key from the preference: four words, or nil and why not.
local function parse_key(text)
    local hex = (text or ""):gsub("[%s:]", "")
    if hex == "" then return nil, "unset" end
    if #hex ~= 32 or hex:find("[^%x]") then return nil, "malformed" end
    local k = {}
    for i = 0, 3 do k[i + 1] = tonumber(hex:sub(8 * i + 1, 8 * i + 8), 16) end
    return k
end

-- The padded stream of an enciphered body (a Lua string, a multiple of 8
-- bytes long) in Lua.
local function decipher_stream_lua(s, k)
    local L = #s
    local k1, k2, k3, k4 = k[1], k[2], k[3], k[4]
    local x1, x2, c1, c2 = 0, 0, 0, 0 -- previous cipher input, previous enciphered block
    local char, byte = string.char, string.byte
    local out, n = {}, 0
    for i = 1, L, 8 do
        local a1, a2, a3, a4, b1, b2, b3, b4 = byte(s, i, i + 7)
        local n1 = ((a1 * 256 + a2) * 256 + a3) * 256 + a4
        local n2 = ((b1 * 256 + b2) * 256 + b3) * 256 + b4
        local y, z = tea_decipher(bxor(n1, x1), bxor(n2, x2), k1, k2, k3, k4)
        local p1, p2 = bxor(y, c1), bxor(z, c2)
        local q1, q2 = p1 % 65536, p2 % 65536
        local h1, h2 = (p1 - q1) / 65536, (p2 - q2) / 65536
        n = n + 1
        out[n] = char((h1 - h1 % 256) / 256, h1 % 256, (q1 - q1 % 256) / 256, q1 % 256,
                      (h2 - h2 % 256) / 256, h2 % 256, (q2 - q2 % 256) / 256, q2 % 256)
        x1, x2, c1, c2 = y, z, n1, n2
    end
    return table.concat(out)
end

-- Deciphers an enciphered body (a Lua string). Returns the plain body and
-- the pad count, or nil and the reason the body fails. Only the length
-- rules and the zero tail can tell a wrong key or damage.
local function decipher_body(s, k)
    local L = #s
    if L % 8 ~= 0 then return nil, string.format("its length %d is not a multiple of 8", L) end
    if L < 16 then return nil, string.format("its length %d is below 16", L) end
    local stream
    if native_cipher and zelk.prefs.native_cipher then
        stream = native_cipher.decipher(s, k[1], k[2], k[3], k[4])
    else
        stream = decipher_stream_lua(s, k)
    end
    local pad = band(stream:byte(1), 7)
    local m = L - pad - 10
    if m < 0 then return nil, string.format("pad count %d leaves no room for a body", pad) end
    local tail = stream:sub(pad + 4 + m, pad + 10 + m)
    if tail ~= string.rep("\0", 7) then
        return nil, "its 7-byte tail is not zero (wrong key or damaged data)"
    end
    return stream:sub(pad + 4, pad + 3 + m), pad
end

------------------------------------------------------------------------------
-- Recognising a message start (heuristic, and after lost or refused bytes)
------------------------------------------------------------------------------

-- With partial, a segment shorter than a header passes when the bytes it
-- has fit one.
local function looks_like_message(tvb, off, partial)
    local len = tvb:len()
    if len - off < HEADER_SIZE then
        if not partial or tvb(off, 1):uint() ~= START_BYTE then return false end
        return len - off < 7 or tvb(off + 6, 1):uint() <= MAX_PARAMS
    end
    if tvb(off, 1):uint() ~= START_BYTE then return false end
    local enc, count = tvb(off + 5, 1):uint(), tvb(off + 6, 1):uint()
    local blen = tvb(off + 7, 4):le_uint()
    if count > MAX_PARAMS then return false end
    if count == 0 or blen == 0 then return true end
    if enc ~= 0 then return blen <= MAX_BODY_LEN end
    -- The records that are in this segment must be well formed.
    local p = off + HEADER_SIZE
    for _ = 1, count do
        if p >= len then return true end
        local t = tvb(p, 1):uint()
        if not type_names[t] then return false end
        if scalar_size[t] then
            p = p + 2 + scalar_size[t]
        else
            if p + 6 > len then return true end
            local vlen = tvb(p + 2, 4):le_uint()
            if t ~= PT_FILE and vlen > MAX_BODY_LEN then return false end
            p = p + 6 + vlen
        end
    end
    return true
end

------------------------------------------------------------------------------
-- The per-direction receiver (first pass only)
------------------------------------------------------------------------------

-- flows[key]: the receiver of one direction of one connection.
-- frames[key]: the events found in one frame, shown by every pass.
local flows, frames = {}, {}

local function unit_name(u)
    if u.kind == "H" then return "header" end
    if u.kind == "C" then return "enciphered body" end
    return string.format("parameter %d", u.rec)
end

-- Starts the next unit of the flow's current message (or a new message).
local function start_unit(fl, fno)
    local u = { got = 0, head = {}, parts = {}, first_frame = fno }
    if fl.phase == "header" then
        fl.msgs = fl.msgs + 1
        fl.msg = { num = fl.msgs, frame = fno }
        u.kind, u.need = "H", HEADER_SIZE
    elseif fl.phase == "record" then
        u.kind, u.need, u.rec = "R", 1, fl.msg.rec
    else -- "cipher"
        u.kind, u.need = "C", fl.msg.body_len
    end
    u.msg = fl.msg
    return u
end

local function head_bytes(u) return table.concat(u.head) end

-- Called when the unit holds u.need bytes: either asks for more (returns
-- false) or completes the unit, moving the flow on (returns true).
local function examine(fl, u, ev)
    local h = head_bytes(u)
    local m = u.msg
    if u.kind == "H" then
        local b = { h:byte(1, 11) }
        m.start, m.cmd, m.seq = b[1], b[2] + 256 * b[3], b[4] + 256 * b[5]
        m.enc, m.count = b[6], b[7]
        m.body_len = ((b[11] * 256 + b[10]) * 256 + b[9]) * 256 + b[8]
        if m.start ~= START_BYTE then
            ev.err, fl.phase, fl.lost = "bad_start", "lost", "refused"
        elseif m.count > MAX_PARAMS then
            ev.err, fl.phase, fl.lost = "bad_count", "lost", "refused"
        elseif m.count == 0 or m.body_len == 0 then
            m.done, fl.phase = true, "header"
        elseif m.enc ~= 0 then
            if m.body_len > MAX_BODY_LEN then
                ev.err, fl.phase, fl.lost = "too_long", "lost", "refused"
            else
                fl.phase = "cipher"
            end
        else
            m.rec, m.used, fl.phase = 1, 0, "record"
        end
        return true
    end
    if u.kind == "C" then
        m.done, fl.phase = true, "header"
        if m.body_len % 8 ~= 0 or m.body_len < 16 then
            -- A receiver takes the bytes but refuses the block.
            ev.err = "bad_block"
            return true
        end
        local key, why = parse_key(zelk.prefs.key)
        ev.key_state = why
        if key then
            local plain, a = decipher_body(ev.data_all, key)
            ev.engine = (native_cipher and zelk.prefs.native_cipher) and "zelk_cipher module" or "Lua"
            if plain then
                ev.plain, ev.pad = plain, a
            else
                ev.fail, ev.err = a, "cipher_failed"
            end
        end
        return true
    end
    -- A record: the type byte, then the head, then the value.
    local t = h:byte(1)
    if not type_names[t] then
        ev.err, fl.phase, fl.lost = "unknown_type", "lost", "refused"
        return true
    end
    if scalar_size[t] then
        if u.need == 1 then
            u.need = 2 + scalar_size[t]
            return false
        end
    else
        if u.need == 1 then
            u.need = 6
            return false
        end
        if u.need == 6 then
            local vlen = ((h:byte(6) * 256 + h:byte(5)) * 256 + h:byte(4)) * 256 + h:byte(3)
            u.vlen = vlen
            if t ~= PT_FILE and vlen > MAX_BODY_LEN then
                ev.err, fl.phase, fl.lost = "too_long", "lost", "refused"
                return true
            end
            if t ~= PT_FILE and vlen > 0 then
                u.need = 6 + vlen
                return false
            end
        end
    end
    m.used = m.used + u.need + (t == PT_FILE and u.vlen or 0)
    if t == PT_FILE and u.vlen > 0 then
        fl.phase = "file"
        fl.file = { msg = m, rec = m.rec, id = h:byte(2), total = u.vlen, done = 0, first_frame = nil }
        ev.file = fl.file
    end
    m.rec = m.rec + 1
    if fl.phase ~= "file" and m.rec > m.count then
        m.done, fl.phase = true, "header"
        if m.used ~= m.body_len then ev.mismatch = true end
    end
    return true
end

-- Feeds the bytes of one segment from off on; appends what they hold to ev.
local function feed(fl, tvb, off, fno, evs)
    local len = tvb:len()
    while off < len do
        if fl.phase == "lost" then
            evs[#evs + 1] = { kind = "junk", off = off, len = len - off, why = fl.lost }
            return
        elseif fl.phase == "file" then
            local fr = fl.file
            local n = math.min(fr.total - fr.done, len - off)
            fr.first_frame = fr.first_frame or fno
            fr.last_frame = fno
            local e = { kind = "F", msg = fr.msg, file = fr, off = off, len = n, file_off = fr.done }
            evs[#evs + 1] = e
            fr.done = fr.done + n
            off = off + n
            if fr.done == fr.total then
                local m = fr.msg
                fl.file, fl.phase = nil, "record"
                if m.rec > m.count then
                    m.done, fl.phase = true, "header"
                    if m.used ~= m.body_len then e.mismatch = true end
                end
            end
        else
            local u = fl.unit
            if not u then
                u = start_unit(fl, fno)
                fl.unit = u
            end
            local seg_start = off
            local e = { msg = u.msg, unit = u }
            while true do
                local take = math.min(u.need - u.got, len - off)
                -- Keep the first bytes (header, record head) for examining.
                local hgot = #head_bytes(u)
                if hgot < HEADER_SIZE and take > 0 then
                    u.head[#u.head + 1] = tvb:raw(off, math.min(take, HEADER_SIZE - hgot))
                end
                u.got, off = u.got + take, off + take
                if u.got < u.need then break end
                if u.kind == "C" then
                    -- The whole block is needed for deciphering.
                    local parts = u.parts
                    e.data_all = table.concat(parts) .. tvb:raw(seg_start, off - seg_start)
                end
                if examine(fl, u, e) then
                    u.done = true
                    break
                end
            end
            if u.done then
                fl.unit = nil
                u.last_frame = fno
                e.kind, e.off, e.len = u.kind, seg_start, off - seg_start
                if #u.parts > 0 then
                    e.data = e.data_all or (table.concat(u.parts) .. tvb:raw(seg_start, off - seg_start))
                end
                e.data_all = nil
                u.parts = nil
                evs[#evs + 1] = e
            else
                u.parts[#u.parts + 1] = tvb:raw(seg_start, off - seg_start)
                evs[#evs + 1] = { kind = "frag", msg = u.msg, unit = u, off = seg_start, len = off - seg_start,
                    unit_off = u.got - (off - seg_start) }
            end
        end
    end
end

-- Runs one segment through its flow, minding retransmitted and lost bytes.
local function receive(fl, tvb, seq, fno, from_start)
    local evs = {}
    local len = tvb:len()
    local off = 0
    if fl.next_seq == nil then
        fl.next_seq = seq
        -- A flow seen from its first byte is read as messages from there;
        -- one joined later starts at the first segment that looks like a
        -- message.
        if not from_start and not looks_like_message(tvb, 0, true) then
            fl.phase, fl.lost = "lost", "unsynced"
        end
    else
        local d = (seq - fl.next_seq) % TWO32
        if d >= TWO32 / 2 then
            local overlap = TWO32 - d
            if overlap >= len then
                evs[1] = { kind = "retrans", off = 0, len = len }
                return evs
            end
            evs[1] = { kind = "retrans", off = 0, len = overlap }
            off = overlap
            seq = (seq + overlap) % TWO32
        elseif d > 0 then
            evs.missing = d
            fl.unit, fl.file, fl.phase, fl.lost = nil, nil, "lost", "missing"
        end
    end
    fl.next_seq = (seq + len - off) % TWO32
    -- After refused or lost bytes a segment that starts like a message
    -- starts a new one.
    if fl.phase == "lost" and off == 0 and looks_like_message(tvb, 0) then fl.phase = "header" end
    feed(fl, tvb, off, fno, evs)
    return evs
end

------------------------------------------------------------------------------
-- Showing the events of a frame
------------------------------------------------------------------------------

-- r(off, n), also for an empty value at the very end of r.
local function span(r, off, n)
    if n == 0 and off >= r:len() then return r(r:len() - 1, 0) end
    return r(off, n)
end

local function plural(n, one, many) return string.format("%d %s", n, n == 1 and one or many) end

local function msg_summary(m)
    if not m.cmd then return "header (part)" end
    local s = string.format("cmd 0x%04x seq %d, %s", m.cmd, m.seq, plural(m.count, "param", "params"))
    if m.enc ~= 0 and m.count > 0 and m.body_len > 0 then s = s .. ", enciphered" end
    return s
end

-- A scalar VARIANT value or array element of the given kind and size, as
-- one of the fields fi (signed), fu (unsigned), ff (floating), fb (boolean).
local function add_typed(tree, kind, size, rr, fi, fu, ff, fb)
    if kind == "i" then
        tree:add(fi, rr, size == 8 and rr:le_int64() or Int64.new(rr:le_int()))
    elseif kind == "u" then
        tree:add(fu, rr, size == 8 and rr:le_uint64() or UInt64.new(rr:le_uint()))
    elseif kind == "f" then
        tree:add(ff, rr, rr:le_float())
    else
        tree:add(fb, rr, rr:le_uint() ~= 0)
    end
end

-- One VARIANT blob, in a range holding exactly the blob.
local function show_variant(tree, r)
    local n = r:len()
    if n < 2 then
        tree:add_proto_expert_info(ex.odd_value, "VARIANT blob shorter than 16 bytes")
        return
    end
    -- The blob's fields sit below its type, whose item spans the blob.
    local vt = r(0, 2):le_uint()
    tree = tree:add_le(f.vt, r(0, 2))
    tree:set_text(string.format("VARIANT %s (0x%04x), %d bytes", vt_text(vt), vt, n))
    tree:set_len(n)
    if n < 16 then
        tree:add_proto_expert_info(ex.odd_value, "VARIANT blob shorter than 16 bytes")
        return
    end
    tree:add(f.v_reserved, r(2, 6))
    tree:add(f.v_value, r(8, 8))
    if band(vt, VT_BYREF) == 0 and vt == VT_BSTR then
        tree:add_le(f.v_pointer, r(8, 4))
        if n < 18 or (n - 16) % 2 ~= 0 or r(n - 2, 2):le_uint() ~= 0 then
            tree:add_proto_expert_info(ex.odd_value, "string blob without a whole, zero-ended string")
            return
        end
        if n == 18 then
            tree:add(f.v_bstr, r(16, 2), "")
        else
            tree:add_packet_field(f.v_bstr, r(16, n - 18), ENC_UTF_16 + ENC_LITTLE_ENDIAN)
        end
    elseif band(vt, VT_BYREF) == 0 and band(vt, VT_ARRAY) ~= 0 then
        tree:add_le(f.v_pointer, r(8, 4))
        if n < 40 then
            tree:add_proto_expert_info(ex.odd_value, "array blob shorter than its descriptor")
            return
        end
        local doff, dlen, dims = r(16, 4):le_uint(), r(20, 4):le_uint(), r(24, 2):le_uint()
        local esize = r(28, 4):le_uint()
        tree:add_le(f.v_data_offset, r(16, 4))
        tree:add_le(f.v_data_len, r(20, 4))
        tree:add_le(f.v_dims, r(24, 2))
        tree:add_le(f.v_features, r(26, 2))
        tree:add_le(f.v_elem_size, r(28, 4))
        tree:add_le(f.v_locks, r(32, 4))
        tree:add_le(f.v_pvdata, r(36, 4))
        for d = 1, dims do
            local p = 40 + 8 * (d - 1)
            if p + 8 > n then
                tree:add_proto_expert_info(ex.odd_value, "array bounds run past the blob")
                return
            end
            local bt = tree:add(r(p, 8), string.format("Dimension %d", d))
            bt:add_le(f.v_elements, r(p, 4))
            bt:add_le(f.v_lbound, r(p + 4, 4))
        end
        if doff > n or dlen > n - doff then
            tree:add_proto_expert_info(ex.odd_value, "array data runs past the blob")
            return
        end
        if dlen > 0 then
            local at = tree:add(f.v_array, r(doff, dlen))
            local kind = vt_kinds[band(vt, 0x0FFF)]
            if kind and kind[2] == esize and dims == 1 then
                local shown = math.min(math.floor(dlen / esize), 1000)
                for i = 0, shown - 1 do
                    add_typed(at, kind[1], esize, r(doff + i * esize, esize),
                        f.v_e_int, f.v_e_uint, f.v_e_float, f.v_e_bool)
                end
                if shown < math.floor(dlen / esize) then
                    at:append_text(string.format(" (first %d elements shown)", shown))
                end
            end
        end
    else
        local kind = vt_kinds[vt]
        if kind then add_typed(tree, kind[1], kind[2], r(8, kind[2]), f.v_int, f.v_uint, f.v_float, f.v_bool) end
        if n > 16 then
            tree:add_proto_expert_info(ex.odd_value, "blob longer than 16 bytes for a kind without a string or array")
        end
    end
end

-- The value of a record of a data-like type, in a range holding exactly it.
local function show_value(pt, t, r, vlen)
    if t == PT_DATA then
        pt:add(f.data, r)
    elseif t == PT_STR then
        if vlen == 0 then
            pt:add(f.str, r, "")
        elseif r(vlen - 1, 1):uint() == 0 then
            if vlen == 1 then pt:add(f.str, r, "") else pt:add_packet_field(f.str, r(0, vlen - 1), ENC_UTF_8) end
        else
            pt:add_packet_field(f.str, r, ENC_UTF_8)
            pt:add_proto_expert_info(ex.odd_value, "string without its terminating zero")
        end
    elseif t == PT_GUID then
        if vlen == 16 then
            pt:add_le(f.guid, r)
        else
            pt:add(f.data, r)
            pt:add_proto_expert_info(ex.odd_value, string.format("GUID of %d bytes, not 16", vlen))
        end
    elseif t == PT_VARIANT then
        show_variant(pt, r)
    end
end

-- One whole record (for a file record: its head, the contents follow in
-- the stream) at the start of range r. Returns the record's item.
local function show_record(mt, r, index)
    local t = r(0, 1):uint()
    local pt = mt:add(f.param, r, index)
    pt:set_text(string.format("Parameter %d", index))
    pt:add(f.ptype, r(0, 1))
    local name = type_names[t]
    if not name then
        pt:append_text(string.format(": unknown type %d", t))
        pt:add_proto_expert_info(ex.unknown_type, string.format("Unknown record type %d: the receiver refuses the message", t))
        return pt
    end
    local id = r(1, 1):uint()
    pt:add(f.pid, r(1, 1))
    local label = string.format(": %s, id %d", name, id)
    if scalar_size[t] then
        local v = r(2, scalar_size[t])
        local fld = t == PT_BYTE and f.byte or (t == PT_WORD and f.word or f.dword)
        pt:add(fld, v)
        label = label .. string.format(" = 0x%0" .. (2 * scalar_size[t]) .. "x", v:uint())
    else
        local vlen = r(2, 4):le_uint()
        if t == PT_FILE then
            pt:add_le(f.plen, r(2, 4))
            pt:add_le(f.file_len, r(2, 4))
            label = label .. string.format(", %d bytes", vlen)
        else
            pt:add_le(f.plen, r(2, 4))
            label = label .. string.format(", %d bytes", vlen)
            if vlen > MAX_BODY_LEN then
                pt:add_proto_expert_info(ex.too_long, string.format(
                    "Value length %d is above 1024000: the receiver refuses the message", vlen))
            else
                show_value(pt, t, span(r, 6, vlen), vlen)
            end
        end
    end
    pt:append_text(label)
    return pt
end

-- The records of a deciphered (whole) body.
local function show_plain_body(mt, pr, count)
    local len, p = pr:len(), 0
    for i = 1, count do
        if p + 1 > len then
            mt:add_proto_expert_info(ex.plain_mismatch, string.format(
                "The deciphered body ends after %d of %d records", i - 1, count))
            return
        end
        local t = pr(p, 1):uint()
        local size
        if not type_names[t] then
            show_record(mt, pr(p, 1), i)
            return
        elseif scalar_size[t] then
            size = 2 + scalar_size[t]
        elseif p + 6 <= len then
            local vlen = pr(p + 2, 4):le_uint()
            if t ~= PT_FILE and vlen > MAX_BODY_LEN then
                show_record(mt, pr(p, 6), i)
                return
            end
            size = 6 + vlen
        end
        if size == nil or p + size > len then
            mt:add_proto_expert_info(ex.plain_mismatch, string.format(
                "Record %d runs past the end of the deciphered body", i))
            return
        end
        local pt = show_record(mt, pr(p, size), i)
        if t == PT_FILE and size > 6 then
            pt:add(f.file_piece, pr(p + 6, size - 6)):append_text(string.format(": %d bytes", size - 6))
        end
        p = p + size
    end
    if p ~= len then
        mt:add_proto_expert_info(ex.len_mismatch, string.format(
            "%d bytes of the deciphered body follow the last record", len - p))
    end
end

local function show_header(mt, r, e)
    local m = e.msg
    local st = mt:add(f.start, r(0, 1))
    if e.err == "bad_start" then
        st:add_proto_expert_info(ex.bad_start, string.format(
            "Bad start byte 0x%02x (not 0x02): the receiver refuses the message", m.start))
        return
    end
    mt:add_le(f.cmd, r(1, 2))
    mt:add_le(f.seq, r(3, 2))
    mt:add(f.encrypt, r(5, 1))
    local ct = mt:add(f.count, r(6, 1))
    local bt = mt:add_le(f.body_len, r(7, 4))
    if e.err == "bad_count" then
        ct:add_proto_expert_info(ex.bad_count, string.format(
            "Parameter count %d is above 128: the receiver refuses the message", m.count))
    elseif e.err == "too_long" then
        bt:add_proto_expert_info(ex.too_long, string.format(
            "Enciphered body of %d bytes is above 1024000: the receiver refuses the message", m.body_len))
    elseif m.count > 0 and m.body_len == 0 then
        bt:add_proto_expert_info(ex.empty_body, string.format(
            "Body length 0: the message ends at its header, the %d parameters announced do not follow", m.count))
    elseif m.count == 0 and m.body_len > 0 then
        ct:add_proto_expert_info(ex.empty_body, string.format(
            "No parameters: the message ends at its header, the %d body bytes announced are read as what follows",
            m.body_len))
    end
end

local function show_cipher(mt, r, e)
    local m = e.msg
    local ct = mt:add(f.cipher, r)
    local L = m.body_len
    if L % 8 ~= 0 or L < 16 then
        ct:add_proto_expert_info(ex.bad_block, string.format(
            "Enciphered body of %d bytes: a receiver takes only multiples of 8, at least 16", L))
        return
    end
    if e.key_state == "unset" then
        ct:add_proto_expert_info(ex.no_key, "Enciphered body: set the key (preference zelk.key) to read it")
        return
    elseif e.key_state == "malformed" then
        ct:add_proto_expert_info(ex.bad_key, "The zelk.key preference must be 32 hex digits")
        return
    end
    if e.engine then ct:add(f.deciphered_by, e.engine):set_generated() end
    if e.fail then
        ct:add_proto_expert_info(ex.cipher_failed, "Enciphered body fails its checks: " .. e.fail)
        return
    end
    if #e.plain == 0 then
        local dt = mt:add(r, "Deciphered body (0 bytes)")
        dt:add(f.pad, e.pad):set_generated()
        dt:add(f.plain_len, 0):set_generated()
        dt:add_proto_expert_info(ex.plain_mismatch, string.format(
            "The deciphered body is empty, %s announced", plural(m.count, "record", "records")))
        return
    end
    local pr = ByteArray.new(e.plain, true):tvb("Deciphered body")
    local dt = mt:add(pr(), string.format("Deciphered body (%d bytes)", #e.plain))
    dt:add(f.pad, e.pad):set_generated()
    dt:add(f.plain_len, #e.plain):set_generated()
    show_plain_body(dt, pr(), m.count)
end

local function show_frame(tvb, pinfo, tree, evs)
    -- The info column: one entry per message with bytes in this frame.
    local info, notes = {}, {}
    -- Entries by rank: 3 a header or a stream event, 2 file contents, 1 the
    -- rest of a message; the highest rank says what the entry shows.
    local function note(key, k, what, refused)
        local n = notes[key]
        if not n then
            n = { rank = 0 }
            notes[key] = n
            info[#info + 1] = n
        end
        if what and n.rank < k then n.rank, n.what = k, what end
        n.refused = n.refused or refused
    end
    local mt, cur, mt_off
    local function msg_tree(e)
        if cur == e.msg and mt then return mt end
        cur, mt_off = e.msg, e.off
        local m = e.msg
        mt = tree:add(zelk, tvb(e.off, e.len))
        mt:append_text(string.format(", message %d: %s", m.num, msg_summary(m)))
        mt:add(f.msg, m.num):set_generated()
        if m.frame ~= pinfo.number then mt:add(f.msg_frame, m.frame):set_generated() end
        return mt
    end
    if evs.missing then
        tree:add(zelk, tvb(0, 0)):add_proto_expert_info(ex.missing, string.format(
            "%d bytes of this direction are missing from the capture: the stream is read again from a message start" ..
            " (segments that only came out of order: set the TCP preference tcp.reassemble_out_of_order)",
            evs.missing))
        note("missing", 3, "bytes missing")
    end
    for _, e in ipairs(evs) do
        if e.kind == "junk" then
            local jt = tree:add(zelk, tvb(e.off, e.len))
            jt:append_text(", bytes not taken as a message")
            jt:add(f.junk, tvb(e.off, e.len))
            if e.why == "unsynced" then
                note("junk", 3, "continuation")
            elseif e.why == "missing" then
                note("junk", 3, "bytes after missing ones")
            else
                jt:add_proto_expert_info(ex.refused, "Bytes after a refused message: the receiver has given up the stream")
                note("junk", 3, "bytes after a refused message")
            end
            cur = nil
        elseif e.kind == "retrans" then
            local rt = tree:add(zelk, tvb(e.off, e.len))
            rt:append_text(", retransmitted bytes")
            rt:add(f.retrans, tvb(e.off, e.len))
            cur = nil
            note("retrans", 3, "retransmission")
        else
            local m = e.msg
            local t = msg_tree(e)
            t:set_len(e.off + e.len - mt_off)
            local r = e.data and ByteArray.new(e.data, true):tvb("Reassembled " .. unit_name(e.unit))()
                or tvb(e.off, e.len)
            local function rank(k, what) note(m, k, what, e.err ~= nil) end
            local id = m.cmd and string.format("cmd 0x%04x seq %d", m.cmd, m.seq)
            if e.kind == "frag" then
                local u = e.unit
                local ft = t:add(f.fragment, tvb(e.off, e.len))
                ft:append_text(string.format(": %s, bytes %d to %d", unit_name(u), e.unit_off, e.unit_off + e.len - 1))
                if u.last_frame then ft:add(f.unit_last, u.last_frame):set_generated() end
                rank(1, id and id .. ", continued" or "header (part)")
            elseif e.kind == "H" then
                if e.data then t:add(f.unit_first, e.unit.first_frame):set_generated() end
                show_header(t, r, e)
                rank(3, e.err == "bad_start" and string.format("bad start byte 0x%02x", m.start) or msg_summary(m))
            elseif e.kind == "R" then
                local pt
                if e.err == "unknown_type" then
                    pt = show_record(t, r(0, 1), e.unit.rec)
                elseif e.err == "too_long" then
                    pt = show_record(t, r(0, 6), e.unit.rec)
                else
                    pt = show_record(t, r, e.unit.rec)
                end
                if e.data then pt:add(f.unit_first, e.unit.first_frame):set_generated() end
                if e.file then
                    local ft = pt:add(r(0, 0), "Contents follow in the stream")
                    if e.file.first_frame then ft:add(f.file_first, e.file.first_frame):set_generated() end
                    if e.file.last_frame then ft:add(f.file_last, e.file.last_frame):set_generated() end
                end
                rank(1, id .. ", continued")
            elseif e.kind == "F" then
                local fr = e.file
                local ft = t:add(f.file_piece, tvb(e.off, e.len))
                ft:append_text(string.format(" of parameter %d (id %d): bytes %d to %d of %d",
                    fr.rec, fr.id, e.file_off, e.file_off + e.len - 1, fr.total))
                ft:add(f.file_offset, e.file_off):set_generated()
                ft:add(f.file_piece_len, e.len):set_generated()
                rank(2, string.format("%s, file contents %d to %d of %d", id, e.file_off,
                    e.file_off + e.len - 1, fr.total))
            elseif e.kind == "C" then
                if e.data then t:add(f.unit_first, e.unit.first_frame):set_generated() end
                show_cipher(t, r, e)
                rank(1, id .. ", continued")
            end
            if e.mismatch then
                t:add_proto_expert_info(ex.len_mismatch, string.format(
                    "Body length %d, but the records take %d bytes", m.body_len, m.used))
            end
        end
    end
    local out = {}
    for i, n in ipairs(info) do out[i] = n.what .. (n.refused and ", refused" or "") end
    pinfo.cols.protocol = "ZELK"
    pinfo.cols.info = table.concat(out, "; ")
end

------------------------------------------------------------------------------
-- Entry points
------------------------------------------------------------------------------

function zelk.init()
    flows, frames = {}, {}
end

function zelk.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then return 0 end
    local ok, err = pcall(function()
        local stream = f_tcp_stream()
        local seq = f_tcp_seq()
        local dir = string.format("%s:%d>%s:%d", tostring(pinfo.src), pinfo.src_port,
            tostring(pinfo.dst), pinfo.dst_port)
        local key = (stream and tostring(stream()) or "") .. "/" .. dir
        local fkey = pinfo.number .. "/" .. key
        local evs = frames[fkey]
        if not evs then
            local fl = flows[key]
            if not fl then
                fl = { phase = "header", msgs = 0 }
                flows[key] = fl
            end
            local seqno = seq and seq() or 0
            local complete = f_tcp_completeness and f_tcp_completeness()
            local from_start = seqno == 1 and (complete == nil or band(complete(), 1) ~= 0)
            evs = receive(fl, tvb, seqno, pinfo.number, from_start)
            frames[fkey] = evs
        end
        show_frame(tvb, pinfo, tree, evs)
    end)
    if not ok then
        local t = tree:add(zelk, tvb())
        t:add_proto_expert_info(ex.internal, "Dissector failure: " .. tostring(err))
    end
    return len
end

local function heuristic(tvb, pinfo, tree)
    if not looks_like_message(tvb, 0) then return false end
    pinfo.conversation = zelk
    zelk.dissector(tvb, pinfo, tree)
    return true
end
zelk:register_heuristic("tcp", heuristic)

local tcp_ports = DissectorTable.get("tcp.port")
local current_port = zelk.prefs.tcp_port
tcp_ports:add(current_port, zelk)

function zelk.prefs_changed()
    if zelk.prefs.tcp_port ~= current_port then
        if current_port ~= 0 then tcp_ports:remove(current_port, zelk) end
        current_port = zelk.prefs.tcp_port
        if current_port ~= 0 then tcp_ports:add(current_port, zelk) end
    end
end
