#!/usr/bin/env python3
"""The lab's relay, doing what the signaling server's UDP relay does for a session it has
handed out: each relayed wrapper (0xF0, a 16-byte session, a role byte, the datagram) that
one role of a session sends goes on unchanged to the address last seen for the other role.
Any session is served, since the lab has no signaling server to announce them.
    udp_relay.py --bind ADDRESS [--port 3478]"""
import argparse
import socket
import sys

parser = argparse.ArgumentParser()
parser.add_argument("--bind", required=True)
parser.add_argument("--port", type=int, default=3478)
args = parser.parse_args()

family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
sock = socket.socket(family, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
sock.bind((args.bind, args.port))
print(f"relay on {args.bind}:{args.port}", flush=True)

roles = {}
forwarded = 0
while True:
    data, sender = sock.recvfrom(65535)
    if len(data) < 19 or data[0] != 0xF0 or data[17] > 1:
        continue
    session, role = data[1:17], data[17]
    if roles.get((session, role)) != sender:
        print(f"session {session.hex()[:8]}… role {role} at {sender[0]}:{sender[1]}", flush=True)
        roles[(session, role)] = sender
    target = roles.get((session, 1 - role))
    if target is None:
        continue
    try:
        sock.sendto(data, target)
        forwarded += 1
    except OSError as error:
        print(f"not forwarded: {error}", file=sys.stderr, flush=True)
