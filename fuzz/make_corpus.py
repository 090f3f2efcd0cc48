#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are small, well-formed inputs of each parser (plus a few of the
malformed ones the tests know), from which the fuzzer mutates. Run it again
after changing a layout; the files are kept in the tree.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TEST_KTA = bytes([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x80])


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# --- device_frame: Frame_hdr, Body_fixed, Body_param records ---------------
def frame(op, ident, body):
    return struct.pack("<IIQQ", 0x57594E57, op, ident, len(body)) + body


def request(cmd, params, session=0, func=0, uuid=TEST_KTA):
    body = struct.pack("<8I", cmd, func, session, 0, 0, len(params), 0, 0) + uuid
    for p in params:
        typ, a, b, size, data = p[:5]
        in_slice = p[5] if len(p) > 5 else 0
        body += struct.pack("<4I2Q", typ, a, b, in_slice, size, len(data)) + data
    return body


put("device_frame", "open", frame(1, 1, request(0, [])))
put("device_frame", "invoke_values", frame(1, 2, request(1, [(3, 5, 6, 0, b"")], session=0x100, func=1)))
put("device_frame", "invoke_memrefs",
    frame(1, 3, request(1, [(9, 0, 0, 8, b"abcdefgh"), (10, 0, 0, 16, b""), (11, 0, 0, 4, b"wxyz")],
                        session=0x100, func=2)))
put("device_frame", "close", frame(1, 4, request(2, [], session=0x100)))
put("device_frame", "output_near_2_64", frame(1, 5, request(1, [(10, 0, 0, 2**64 - 8, b"")], session=0x100)))
# References to the connection's slice: offset in a and b, no bytes.
put("device_frame", "slice_refs",
    frame(1, 8, request(1, [(9, 0x40, 0, 16, b"", 1), (11, 0xFFFF0, 0, 0x20, b"", 1),
                            (10, 0xFFFFFFF8, 0xFFFFFFFF, 16, b"", 1)], session=0x100, func=2)))
put("device_frame", "ask_slice", frame(4, 9, b"") + frame(1, 10, request(0, [])))
put("device_frame", "two_frames", frame(1, 6, request(0, [])) + frame(1, 7, request(2, [], session=1)))

# --- nq_ring: u16 region size, region bytes, steps --------------------------
cap = 4
region = 64 + 64 * cap
hdr = struct.pack("<QQQ40x", 0, cap, 2)
slots = b"".join(struct.pack("<QQQQQQQQ", 67, 0, 0x80100000 + 64 * i, 64, 0, 0, 0, 0) for i in range(cap))
steps = bytes([0, 0, 1]) + struct.pack("<8Q", 68, 8, 0, 0, 0, 0, 0, 0) + bytes([2]) + struct.pack("<QQ", 4, 3) + bytes([0])
put("nq_ring", "four_slots", struct.pack("<H", region) + hdr + slots + steps)
put("nq_ring", "bad_header", struct.pack("<H", region) + struct.pack("<QQQ40x", 0, 1000, 7) + slots + bytes([0, 1, 0]))

# --- loader_request: u32 place, pool bytes ----------------------------------
POOL = 0x88000000
META = 0x101


def msg(cmd, params, session=0, func=0):
    out = struct.pack("<8I", cmd, func, session, 0, 0, 0xA5A5A5A5, 0xA5A5A5A5, len(params))
    for p in params:
        out += struct.pack("<4Q", *p)
    return out


uuid_a, uuid_b = struct.unpack("<QQ", TEST_KTA)
open_msg = msg(0, [(META, uuid_a, uuid_b, 0), (META, 0, 0, 0), (9, POOL + 0x400, 16, 0), (2, 0, 0, 0)])
put("loader_request", "open", struct.pack("<I", 0) + open_msg + bytes(0x400 - len(open_msg)) + b"x" * 16)
put("loader_request", "invoke", struct.pack("<I", 0x100) + bytes(0x100) +
    msg(1, [(3, 1, 2, 0), (11, POOL + 0x800, 32, 0)], session=0x1234, func=1))
put("loader_request", "close", struct.pack("<I", 8) + bytes(8) + msg(2, [], session=0x1234))
put("loader_request", "past_the_pool", struct.pack("<I", 0xFFE0) + bytes(0xFFE0) + msg(1, [(9, 0, 0, 0)] * 4))

# --- kta_copy: u16 types, u16 buffer size, per parameter (u16 size, bytes | u32 a, u32 b), answer
def copy_seed(types, bufsize, params, answer):
    out = struct.pack("<HH", types, bufsize)
    for p in params:
        if isinstance(p, bytes):
            out += struct.pack("<H", len(p)) + p
        else:
            out += struct.pack("<II", *p)
    return out + answer


put("kta_copy", "memrefs", copy_seed(0x7565, 0x400, [b"in-bytes", b"\0" * 32, (1, 2), b"io"],
                                     b"\0" * 0x40 + struct.pack("<II", 0x7565, 0)))
put("kta_copy", "values", copy_seed(0x0321, 0x100, [(1, 2), (3, 4), (5, 6), (7, 8)], b""))

# --- ta_param: the buffer itself ---------------------------------------------
slots = struct.pack("<QI4x", 0x48, 8) + struct.pack("<QI4x", 0x50, 16) + struct.pack("<II8x", 7, 9) + bytes(16)
put("ta_param", "two_memrefs", slots + struct.pack("<II", 0x0376 & 0xFFFF, 0) + b"A" * 8 + b"B" * 16)
put("ta_param", "outside", struct.pack("<QI4x", 0x1000, 8) + bytes(48) + struct.pack("<II", 5, 0))

# --- elf_manifest: an image with one L4_AUX segment --------------------------
def ta_cfg(version=2):
    c = struct.pack("<QQII8xI", 0xE0, 88, version, 0, 0)
    c += TEST_KTA + struct.pack("<III", 0, 0x1000, 0) + b"fuzz_ta".ljust(16, b"\0") + struct.pack("<I4x", 0x3)
    assert len(c) == 88
    return c


seg = ta_cfg() + struct.pack("<QQ", 0, 16)
phoff, seg_off = 64, 64 + 2 * 56
ehdr = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
ehdr += struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, phoff, 0, 0, 64, 56, 2, 64, 0, 0)
phdrs = struct.pack("<IIQQQQQQ", 1, 5, 0, 0, 0, seg_off, seg_off, 4096)
phdrs += struct.pack("<IIQQQQQQ", 0x60000014, 4, seg_off, 0, 0, len(seg), len(seg), 8)
put("elf_manifest", "one_manifest", ehdr + phdrs + seg)
put("elf_manifest", "records_only", ta_cfg(1) + struct.pack("<QQ", 0x42, 24) + bytes(8) + ta_cfg())

# --- vfs_answers: u8 op, u16 asked, i32 result, u64 handle, answer -----------
for op, name in [(0, "read"), (2, "getprop"), (3, "readdir"), (4, "opendir"), (5, "rpmb"), (6, "ioctl")]:
    put("vfs_answers", name, struct.pack("<BHiQ", op, 600, 16, 7) + bytes(range(64)) * 8)
put("vfs_answers", "negative", struct.pack("<BHiQ", 0, 16, -2**31, 0))

# --- agent: u16 data size, the five header words, data ---------------------
def agent_seed(cmd, a0=0, a1=0, a2=0, data=b"", cap=512):
    return struct.pack("<H", cap) + struct.pack("<5I", cmd, 0x1000 + len(data), a0, a1, a2) + data


put("agent", "open_create", agent_seed(0x11, 0x42, 0o600, data=b"/data/vendor/pqs/x\0"))
put("agent", "write", agent_seed(0x13, 3, 5, data=b"hello"))
put("agent", "opendir", agent_seed(0x23, data=b"/data/vendor/pqs\0"))
put("agent", "readdir", agent_seed(0x24, 1, 0, 2))
put("agent", "rename_escape", agent_seed(0x19, data=b"/data/a\0/../../etc/passwd\0"))
put("agent", "getprop", agent_seed(0x32, data=b"ro.prop\0"))
put("agent", "ioctl_small", agent_seed(0x14, 3, 80, cap=8))
put("agent", "rpmb_info", agent_seed(0x310, 1, 6, 19, data=bytes([1, 0, 0, 0, 0, 0])))

# --- rpmb: u16 response size, the request --------------------------------------
def rpmb_frame(msg_type, address=0, count=0, counter=0):
    f = bytearray(512)
    struct.pack_into(">I", f, 500, counter)
    struct.pack_into(">HH", f, 504, address, count)
    struct.pack_into(">H", f, 510, msg_type)
    return bytes(f)


put("rpmb", "dev_info", struct.pack("<H", 19) + bytes([1, 0, 0, 0, 0, 0]))
put("rpmb", "counter_read", struct.pack("<H", 512) + bytes([0, 0, 1, 0, 1, 0]) + rpmb_frame(2))
put("rpmb", "read_two", struct.pack("<H", 1024) + bytes([0, 0, 1, 0, 2, 0]) + rpmb_frame(4, 3, 2))
put("rpmb", "write", struct.pack("<H", 512) + bytes([0, 0, 1, 0, 1, 0]) + rpmb_frame(3, 1, 1))
put("rpmb", "program_key", struct.pack("<H", 512) + bytes([0, 0, 1, 0, 1, 0]) + rpmb_frame(1))

# --- secure_store: patches {u16 block, u8 offset, u8 length, bytes} -------------
def patch(block, offset, data):
    return struct.pack("<HBB", block, offset, len(data)) + data


def ctrl_bits(t, bits):
    # type t's count at 4 + 28t, its bitmap at 8 + 28t (block 188)
    bitmap = bytearray(24)
    for i in bits:
        bitmap[i // 8] |= 1 << (i % 8)
    return patch(188, 4 + 28 * t, struct.pack("<I", len(bits)) + bytes(bitmap))


def ta_frame(i, uuid, name_idx=-1, counter=1, bind=(-1, -1)):
    f = uuid + struct.pack("<hIBhh", name_idx, counter, 1, *bind) + bytes(24 + 13)
    return patch(292 + i // 4, 64 * (i % 4), f)


def bind_frame(i, entry, size):
    f = struct.pack("<HBihI", i, 2, entry, 4, size) + bytes(51)
    return patch(317 + i // 4, 64 * (i % 4), f)


name = patch(196, 0, bytes([1, 0, 0]) + b"walnut\0")
put("secure_store", "empty", b"")
put("secure_store", "one_record", ctrl_bits(1, [0]) + ta_frame(0, TEST_KTA, counter=5))
put("secure_store", "named_and_bound",
    ctrl_bits(0, [0]) + ctrl_bits(1, [0, 5]) + ctrl_bits(2, [0]) + ctrl_bits(3, [0]) + name +
    ta_frame(0, TEST_KTA, name_idx=0, bind=(0, -1)) + ta_frame(5, bytes(range(16)), counter=9) +
    bind_frame(0, 0, 3) + patch(400, 0, b"xyz"))
put("secure_store", "indices_out_of_range",
    ctrl_bits(1, [0, 100, 191]) + ctrl_bits(2, [0]) + ta_frame(0, TEST_KTA, name_idx=500, bind=(200, 0)) +
    bind_frame(0, 150, 2000))
# --- sst_path: u8 (bit 0: images guarded), the string's bytes ------------------
put("sst_path", "plain", b"\x01dir/file.bin\0")
put("sst_path", "dotdot", b"\x01a/../b\0")
put("sst_path", "image", b"\x01./ta/0102.ta\0")
put("sst_path", "cut", b"\x00name\0/../../etc\0")
put("sst_path", "long", b"\x01" + b"n" * 238 + b"\0")

# --- ta_image: u8 steer, a 60-byte content-key blob, the image ----------------
def key_blob(key_len=16, version=1, mode=3, iv_len=16):
    return struct.pack("<BB2x", version, mode) + bytes(range(0x40, 0x60)) + struct.pack("<I", key_len) + \
        bytes(range(0xF0, 0x100)) + struct.pack("<I", iv_len)


def trailer(counter=3, protocol=2):
    return struct.pack("<Ii", 0xAA6E, counter) + bytes(48) + bytes([protocol]) + bytes(256)


assert len(key_blob()) == 60 and len(trailer()) == 313
put("ta_image", "signed", bytes([0]) + key_blob() + b"\x7fELF" + bytes(96) + trailer())
put("ta_image", "encrypted", bytes([3]) + key_blob() + b"\x7fELF" + bytes(596) + bytes(160) + trailer())
put("ta_image", "encrypted_24", bytes([3]) + key_blob(24) + bytes(1000) + bytes(160) + trailer(protocol=1))
put("ta_image", "short_with_trailer", bytes([1]) + key_blob() + bytes(87) + trailer())
put("ta_image", "no_trailer", bytes([3]) + key_blob(32) + bytes(300))
put("ta_image", "protocol_3", bytes([1]) + key_blob() + bytes(600) + trailer(protocol=3))
