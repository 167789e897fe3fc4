#!/usr/bin/env python3
"""A plain UDP socket for checking the lab's routers: binds a port, optionally sends one
datagram, then prints "from <address>:<port> <text>" for each datagram that arrives within
the wait, or "nothing" when none does; with --echo it sends each one back, and then the
same again from each --also-from port (of the same address).
    udp_probe.py [--bind ADDRESS] --port P [--send HOST:PORT TEXT] [--echo [--also-from PORT...]]
                 [--wait SECONDS]"""
import argparse
import select
import socket

parser = argparse.ArgumentParser()
parser.add_argument("--bind", default="0.0.0.0")
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--send", nargs=2, metavar=("HOST:PORT", "TEXT"))
parser.add_argument("--echo", action="store_true")
parser.add_argument("--also-from", type=int, nargs="*", default=[])
parser.add_argument("--wait", type=float, default=1.0)
args = parser.parse_args()

sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind((args.bind, args.port))
if args.send:
    host, port = args.send[0].rsplit(":", 1)
    sock.sendto(args.send[1].encode(), (host, int(port)))
got = False
while True:
    ready, _, _ = select.select([sock], [], [], args.wait)
    if not ready:
        break
    data, sender = sock.recvfrom(65536)
    print(f"from {sender[0]}:{sender[1]} {data.decode(errors='replace')}", flush=True)
    if args.echo:
        sock.sendto(data, sender)
        for port in args.also_from:
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.bind((args.bind, port))
            other.sendto(data, sender)
            other.close()
    got = True
if not got:
    print("nothing", flush=True)
