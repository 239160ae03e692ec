#!/usr/bin/env python3
"""A name server for the tests: answers A queries for the names it is given
and says every other name does not exist.

Arguments: ADDRESS NAME=IP[,NAME=IP...], repeated. Each address gets a
socket of its own (bound freely, so that an address that comes with a
tunnel may be named before the tunnel is up), so that answers come from the
address asked. Each query is logged on standard output.
"""
import socket
import struct
import sys
import threading

IP_FREEBIND = 15


def names(pairs):
    return {n.encode(): socket.inet_aton(a) for n, a in (p.split("=") for p in pairs.split(","))}


def serve(address, known):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_IP, IP_FREEBIND, 1)
    s.bind((address, 53))
    while True:
        query, peer = s.recvfrom(512)
        labels, i = [], 12
        while i < len(query) and query[i]:
            labels.append(query[i + 1:i + 1 + query[i]])
            i += 1 + query[i]
        qtype = struct.unpack("!H", query[i + 1:i + 3])[0] if i + 3 <= len(query) else 0
        question = query[12:i + 5]
        answer_addr = known.get(b".".join(labels).lower())
        rows = answer_addr is not None and qtype == 1
        head = query[:2] + struct.pack("!HHHHH", 0x8180 if answer_addr else 0x8183, 1, 1 if rows else 0, 0, 0)
        body = question + (b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + answer_addr if rows else b"")
        s.sendto(head + body, peer)
        print("query from %s for %s" % (peer[0], b".".join(labels).decode(errors="replace")), flush=True)


if __name__ == "__main__":
    for address, pairs in zip(sys.argv[1::2], sys.argv[2::2]):
        threading.Thread(target=serve, args=(address, names(pairs)), daemon=True).start()
    threading.Event().wait()
