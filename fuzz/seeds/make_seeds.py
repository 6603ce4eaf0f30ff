#!/usr/bin/env python3
"""Writes the seed corpora of the dispatch and stub fuzzers (fuzz/corpus/<target>/).

Run from anywhere: python3 fuzz/seeds/make_seeds.py. The packets follow the
wire format and the 64-bit URB packet layout; pipe and configuration handles
are written as the small numbers fuzz/UrbHandleTable.h puts real ones for.
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus")

# ---- URB packets (64-bit layout) ------------------------------------------
HEADER = 28
CONTROL_URB = 136
BULK_URB = 128
SELECT_CONFIG_URB = 40
INTERFACE_HEADER = 24
PIPE_INFO = 24
DIR_IN = 1

F_SELECT_CONFIGURATION = 0x00
F_SELECT_INTERFACE = 0x01
F_ABORT_PIPE = 0x02
F_GET_FRAME_NUMBER = 0x07
F_CONTROL_TRANSFER = 0x08
F_BULK = 0x09
F_GET_DESCRIPTOR = 0x0B
F_SET_FEATURE_TO_ENDPOINT = 0x0F
F_GET_STATUS_FROM_DEVICE = 0x13
F_CLASS_INTERFACE = 0x1B
F_RESET_PIPE = 0x1E
F_GET_CONFIGURATION = 0x26


def urb_packet(function, urb_size, request_id, fields=(), data=b"", kind=0):
    packet = bytearray(HEADER + urb_size)
    struct.pack_into("<QI", packet, 4, request_id, kind)
    struct.pack_into("<HH", packet, 28, urb_size, function)
    for offset, fmt, value in fields:
        struct.pack_into(fmt, packet, offset, value)
    packet += data
    struct.pack_into("<I", packet, 0, len(packet))
    return bytes(packet)


def get_descriptor(rid, dtype, length, index=0):
    return urb_packet(F_GET_DESCRIPTOR, CONTROL_URB, rid,
                      [(60, "<I", DIR_IN), (64, "<I", length), (158, "B", index), (159, "B", dtype),
                       (160, "<H", 0x0409 if dtype == 3 else 0)])


def select_configuration(rid, pipes, config_value=1, interface=0, alt=0):
    entry = INTERFACE_HEADER + pipes * PIPE_INFO
    packet = bytearray(urb_packet(F_SELECT_CONFIGURATION, SELECT_CONFIG_URB + entry, rid,
                                  [(52, "<Q", 0x1000)]))
    struct.pack_into("<HBB", packet, 68, entry, interface, alt)
    struct.pack_into("<I", packet, 68 + 16, pipes)
    descriptor = bytes([9, 2, 9 + 9, 0, 1, config_value, 0, 0x80, 50]) + bytes([9, 4, interface, alt, pipes, 0xFF, 0, 0, 0])
    packet += descriptor
    struct.pack_into("<I", packet, 0, len(packet))
    return bytes(packet)


def unconfigure(rid):
    return urb_packet(F_SELECT_CONFIGURATION, SELECT_CONFIG_URB, rid)


def bulk(rid, pipe, direction_in, length=0, data=b""):
    return urb_packet(F_BULK, BULK_URB, rid,
                      [(52, "<Q", pipe), (60, "<I", DIR_IN if direction_in else 0),
                       (64, "<I", length if direction_in else len(data))], data if not direction_in else b"")


def control(rid, setup, length, direction_in, data=b""):
    return urb_packet(F_CONTROL_TRANSFER, CONTROL_URB, rid,
                      [(60, "<I", DIR_IN if direction_in else 0), (64, "<I", length), (156, "<Q", setup)], data)


def pipe_request(rid, function, pipe):
    return urb_packet(function, 40, rid, [(52, "<Q", pipe)])


def cancel(rid):
    return urb_packet(0, 24, rid, kind=2)


def speed_query(rid):
    return urb_packet(0, 24, rid, kind=3)


def cbw(tag, length, direction_in, cdb):
    return struct.pack("<IIIBBB", 0x43425355, tag, length, 0x80 if direction_in else 0, 0, len(cdb)) + cdb.ljust(16, b"\0")


INQUIRY = bytes([0x12, 0, 0, 0, 36, 0])
READ_CAPACITY = bytes([0x25] + [0] * 9)
TEST_UNIT_READY = bytes(6)
WRITE10 = bytes([0x2A, 0, 0, 0, 0, 2, 0, 0, 1, 0])
READ10 = bytes([0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0])
REQUEST_SENSE = bytes([0x03, 0, 0, 0, 18, 0])


def enumeration(pipes):
    return [get_descriptor(1, 1, 18), get_descriptor(2, 2, 9), get_descriptor(3, 2, 255),
            get_descriptor(4, 3, 255, 0), get_descriptor(5, 3, 255, 2), select_configuration(6, pipes)]


def loopback_session():
    return enumeration(2) + [bulk(7, 2, True, 512), bulk(8, 1, False, data=bytes(range(200))),
                             bulk(9, 2, True, 64), cancel(9), bulk(10, 1, False, data=b"x" * 513),
                             bulk(11, 2, True, 4096)]


def storage_session():
    # Pipe 1 is bulk IN, pipe 2 bulk OUT.
    steps = enumeration(2) + [control(7, 0x0001_0000_00FE_A1, 1, True)]  # GET MAX LUN
    rid = 8
    for cdb, length, direction_in, data in [(INQUIRY, 36, True, b""), (READ_CAPACITY, 8, True, b""),
                                            (TEST_UNIT_READY, 0, True, b""), (WRITE10, 512, False, b"\xA5" * 512),
                                            (READ10, 512, True, b""), (REQUEST_SENSE, 18, True, b"")]:
        steps.append(bulk(rid, 2, False, data=cbw(rid, length, direction_in, cdb)))
        rid += 1
        if length:
            steps.append(bulk(rid, 1, True, length) if direction_in else bulk(rid, 2, False, data=data))
            rid += 1
        steps.append(bulk(rid, 1, True, 13))
        rid += 1
    return steps


def keyboard_session():
    return enumeration(1) + [control(7, 0x0000_0000_0000_0A21, 0, False),  # SET_IDLE
                             bulk(8, 1, True, 8), pipe_request(9, F_ABORT_PIPE, 1),
                             pipe_request(10, F_RESET_PIPE, 1), speed_query(11)]


def generic_session():
    return enumeration(0) + [
        urb_packet(F_GET_CONFIGURATION, CONTROL_URB, 7, [(60, "<I", DIR_IN), (64, "<I", 1)]),
        urb_packet(F_GET_STATUS_FROM_DEVICE, CONTROL_URB, 8, [(60, "<I", DIR_IN), (64, "<I", 2)]),
        urb_packet(F_GET_FRAME_NUMBER, 32, 9), speed_query(10), unconfigure(11)]


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# ---- The stub's URB runner: [kind] then [op][length][bytes] steps ----------
def stub_steps(kind, packets, read_every=1):
    out = bytearray([kind])
    for i, packet in enumerate(packets):
        out += bytes([0]) + struct.pack("<H", len(packet)) + packet
        if (i + 1) % read_every == 0:
            out += bytes([2, 0, 0])
    return bytes(out)


KINDS = {"generic": 0, "hub": 1, "loopback": 2, "keyboard": 3, "storage": 4}
write("StubUrbRunnerFuzz", "loopback", stub_steps(KINDS["loopback"], loopback_session()))
write("StubUrbRunnerFuzz", "storage", stub_steps(KINDS["storage"], storage_session()))
write("StubUrbRunnerFuzz", "keyboard", stub_steps(KINDS["keyboard"], keyboard_session()))
write("StubUrbRunnerFuzz", "generic", stub_steps(KINDS["generic"], generic_session(), 3))
write("StubUrbRunnerFuzz", "hub", stub_steps(KINDS["hub"], enumeration(1) + [bulk(7, 1, True, 1)]))
write("StubUrbRunnerFuzz", "loopback_gone",
      stub_steps(KINDS["loopback"], loopback_session()[:8]) + bytes([7, 0, 0]) + stub_steps(0, [bulk(20, 2, True, 8)])[1:])


# ---- Wire packets --------------------------------------------------------
P_PING, P_PING_RESP, P_GET_DEVLIST, P_DEVLIST_RESP, P_CONNECT, P_CONNECT_RESP = 0, 1, 2, 3, 4, 5
P_DISCONNECT, P_DISCONNECT_RESP, P_URB, P_DEVICE_RESET, P_DEVICE_RESET_RESP = 6, 7, 8, 9, 10
P_STATE_CHANGE, P_CONN_REJECT, P_AUTH, P_AUTH_RESP = 12, 14, 15, 16


def wire(ptype, payload=b""):
    return struct.pack("<II", 8 + len(payload), ptype) + payload


def wire_urb(device, packet):
    return wire(P_URB, bytes([device]) + struct.pack("<I", len(packet)) + packet)


def auth(password):
    return wire(P_AUTH, password.encode("utf-16-le").ljust(40, b"\0"))


# Device ids on the fuzzer's machine: loopback 0, storage 1, keyboard 2, generic 3.
SESSIONS = {0: loopback_session, 1: storage_session, 2: keyboard_session, 3: generic_session}
for device, session in SESSIONS.items():
    stream = wire(P_GET_DEVLIST) + wire(P_CONNECT, bytes([device]) + struct.pack("<I", 1))
    stream += b"".join(wire_urb(device, packet) for packet in session())
    stream += wire(P_DEVICE_RESET, bytes([device])) + wire_urb(device, get_descriptor(50, 1, 18))
    stream += wire(P_DISCONNECT, bytes([device]) + struct.pack("<I", 0))
    write("ServerDispatchFuzz", "session_%d" % device, stream)
write("ServerDispatchFuzz", "handshake",
      wire(P_PING) + wire(P_PING_RESP) + auth("secret") + wire(P_GET_DEVLIST) + wire(P_STATE_CHANGE, bytes(5)) +
      wire(P_DISCONNECT_RESP, bytes([0, 0])) + wire(P_CONNECT, bytes([9]) + struct.pack("<I", 1)) +
      wire(P_CONNECT, bytes([0]) + struct.pack("<I", 2)) + wire(P_CONNECT, bytes([0])))
write("ServerDispatchFuzz", "two_devices",
      wire(P_CONNECT, bytes([0]) + struct.pack("<I", 1)) + wire(P_CONNECT, bytes([2]) + struct.pack("<I", 1)) +
      wire(P_CONNECT, bytes([2]) + struct.pack("<I", 1)) + wire_urb(0, get_descriptor(1, 1, 18)) +
      wire_urb(2, get_descriptor(1, 2, 255)) + wire(P_DISCONNECT, bytes([0]) + struct.pack("<I", 0)))
write("ServerDispatchFuzz", "bad_size", wire(P_CONNECT, bytes([0]) + struct.pack("<I", 1)) + struct.pack("<II", 4, 8))


# ---- What a server sends to the client -----------------------------------
DETAILS_SIZE = 3139


def record(device_id, available=1, description="Fuzz Device"):
    details = bytearray(DETAILS_SIZE)
    struct.pack_into("<I", details, 0, available)
    details[18] = device_id
    details[19:19 + 520] = "USB\\VID_1234&PID_5678&REV_0100\0USB\\VID_1234&PID_5678\0\0".encode("utf-16-le").ljust(520, b"\0")
    details[539:539 + 520] = "USB\\Class_FF&SubClass_00&Prot_00\0USB\\Class_FF\0\0".encode("utf-16-le").ljust(520, b"\0")
    details[1059:1059 + 520] = (description + "\0").encode("utf-16-le").ljust(520, b"\0")
    return bytes(details)


def device_list(*ids):
    return wire(P_DEVLIST_RESP, bytes([len(ids)]) + b"".join(record(i) for i in ids))


def state(device_id, value, with_record=False):
    return wire(P_STATE_CHANGE, bytes([device_id]) + struct.pack("<I", value) + (record(device_id) if with_record else b""))


S_AVAILABLE, S_IN_USE, S_SHARED, S_UNSHARED = 0, 1, 5, 6  # see Packet.h for the full set


def completion(request_id, function, urb_size, status=0, fields=(), data=b""):
    return urb_packet(function, urb_size, request_id, [(32, "<I", status)] + list(fields), data, kind=1)


def client_completions():
    device = bytes([18, 1, 0, 2, 0xFF, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 1, 2, 3, 1])
    config = bytes([9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                    7, 5, 0x01, 2, 0, 2, 0, 7, 5, 0x81, 2, 0, 2, 0])
    entry = INTERFACE_HEADER + 2 * PIPE_INFO
    select = bytearray(completion(3, F_SELECT_CONFIGURATION, SELECT_CONFIG_URB + entry,
                                  fields=[(52, "<Q", 0x1000), (60, "<Q", 0xFFFFA7C110000000)], data=config[:18]))
    struct.pack_into("<HBB", select, 68, entry, 0, 0)
    struct.pack_into("<I", select, 68 + 16, 2)
    for pipe, (address, handle) in enumerate([(0x01, 0xFFFFA7C110000010), (0x81, 0xFFFFA7C110000020)]):
        base = 68 + INTERFACE_HEADER + pipe * PIPE_INFO
        struct.pack_into("<HBBIQI", select, base, 512, address, 0, 2, handle, 16 << 20)
    return [completion(1, F_GET_DESCRIPTOR, CONTROL_URB, fields=[(60, "<I", DIR_IN), (64, "<I", 18)], data=device),
            completion(2, F_GET_DESCRIPTOR, CONTROL_URB, fields=[(60, "<I", DIR_IN), (64, "<I", 32)], data=config),
            bytes(select),
            completion(4, F_BULK, BULK_URB, fields=[(60, "<I", DIR_IN), (64, "<I", 100)], data=bytes(range(100))),
            completion(5, F_BULK, BULK_URB, fields=[(64, "<I", 64)]),
            completion(6, F_CONTROL_TRANSFER, CONTROL_URB, status=0xC0000004, fields=[(60, "<I", DIR_IN)])]


urbs = b"".join(wire_urb(7, packet) for packet in client_completions())
write("ClientDispatchFuzz", "list_attach_urbs",
      device_list(7, 9) + wire(P_CONNECT_RESP, bytes([7, 0])) + urbs + state(9, S_IN_USE) +
      wire(P_DISCONNECT_RESP, bytes([7, 0])) + wire(P_PING))
write("ClientDispatchFuzz", "shared_attach_server_drops",
      state(3, S_SHARED, True) + wire(P_CONNECT_RESP, bytes([3, 0])) +
      b"".join(wire_urb(3, packet) for packet in client_completions()[:3]) +
      wire(P_DISCONNECT, bytes([3]) + struct.pack("<I", 0)) + state(3, S_UNSHARED))
write("ClientDispatchFuzz", "attach_refused_then_unshared",
      device_list(1) + wire(P_CONNECT_RESP, bytes([1, 2])) + wire(P_CONNECT_RESP, bytes([1, 0])) +
      state(1, S_UNSHARED) + wire(P_AUTH_RESP, bytes([0])))
write("ClientDispatchFuzz", "auth_and_reject",
      wire(P_AUTH_RESP, bytes([1])) + wire(P_AUTH_RESP, bytes([0])) + wire(P_PING_RESP) + device_list() +
      state(0, S_AVAILABLE) + wire(P_DEVICE_RESET_RESP, bytes(5)) + wire(P_CONN_REJECT))
write("ClientDispatchFuzz", "short_and_odd",
      wire(P_DEVLIST_RESP, bytes([3]) + record(1)) + state(2, S_SHARED) + wire(P_URB, bytes([1, 200, 0, 0, 0])) +
      wire(P_CONNECT_RESP) + wire(99) + struct.pack("<II", 3, 1))


# ---- A 32-bit client's URBs to the server (URB at 16, 4-byte handles) ---
def urb32_packet(function, urb_size, request_id, fields=(), data=b""):
    packet = bytearray(16 + urb_size)
    struct.pack_into("<II", packet, 4, request_id, 0)
    struct.pack_into("<HH", packet, 16, urb_size, function)
    for offset, fmt, value in fields:
        struct.pack_into(fmt, packet, offset, value)
    packet += data
    struct.pack_into("<I", packet, 0, len(packet))
    return bytes(packet)


def session32():
    entry = 16 + 2 * 20
    select = bytearray(urb32_packet(F_SELECT_CONFIGURATION, 24 + entry, 3, [(32, "<I", 0x1000)]))
    struct.pack_into("<HBB", select, 40, entry, 0, 0)
    struct.pack_into("<I", select, 40 + 12, 2)
    select += bytes([9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xFF, 0, 0, 0])
    struct.pack_into("<I", select, 0, len(select))
    return [urb32_packet(F_GET_DESCRIPTOR, 80, 1, [(36, "<I", DIR_IN), (40, "<I", 18), (91, "B", 1)]),
            urb32_packet(F_GET_DESCRIPTOR, 80, 2, [(36, "<I", DIR_IN), (40, "<I", 255), (91, "B", 2)]),
            bytes(select),
            urb32_packet(F_BULK, 72, 4, [(32, "<I", 2), (36, "<I", DIR_IN), (40, "<I", 512)]),
            urb32_packet(F_BULK, 72, 5, [(32, "<I", 1), (40, "<I", 100)], bytes(range(100))),
            urb32_packet(F_RESET_PIPE, 24, 6, [(32, "<I", 2)]),
            urb32_packet(F_SELECT_INTERFACE, 36 + 40, 7, [(32, "<I", 0), (36, "<H", 56)])]


write("ServerDispatchFuzz", "session32_0",
      wire(P_CONNECT, bytes([0]) + struct.pack("<I", 0)) + b"".join(wire_urb(0, packet) for packet in session32()) +
      wire(P_DISCONNECT, bytes([0]) + struct.pack("<I", 0)))
