#!/usr/bin/env python3
"""What a lab path does to evenly spaced datagrams: how many arrive, in which order, and
how long each took, to see that the path itself neither reorders, bunches nor drops them.
Both ends run on one machine, so they share the monotonic clock and each datagram carries
its send time.
    path_meter.py receive --port P [--wait SECONDS]
        prints "received N of M, lost L, reordered R, one-way ms min/median/p99/max,
        gaps below a quarter of the spacing G" once nothing arrived for the wait
    path_meter.py send --to HOST:PORT --rate PER_SECOND --seconds S [--size BYTES]"""
import argparse
import socket
import struct
import time

parser = argparse.ArgumentParser()
parser.add_argument("mode", choices=["send", "receive"])
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--to")
parser.add_argument("--rate", type=float, default=400)
parser.add_argument("--seconds", type=float, default=5)
parser.add_argument("--size", type=int, default=1238)
parser.add_argument("--wait", type=float, default=2.0)
args = parser.parse_args()
header = struct.Struct("<IIdd")  # number, count, send time, spacing

if args.mode == "send":
    host, port = args.to.rsplit(":", 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    count = int(args.rate * args.seconds)
    spacing = 1 / args.rate
    padding = b"\0" * max(0, args.size - header.size)
    start = time.monotonic()
    for number in range(count):
        due = start + number * spacing
        while (now := time.monotonic()) < due:
            time.sleep(min(due - now, 0.0005))
        sock.sendto(header.pack(number, count, time.monotonic(), spacing) + padding, (host, int(port)))
else:
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.bind(("0.0.0.0", args.port))
    sock.settimeout(30)
    delays, numbers, arrivals, sends = [], [], [], []
    count, spacing = 0, 0.0
    while True:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            break
        arrived = time.monotonic()
        number, count, sent, spacing = header.unpack_from(data)
        delays.append((arrived - sent) * 1000)
        numbers.append(number)
        arrivals.append(arrived)
        sends.append(sent)
        sock.settimeout(args.wait)
    reordered = sum(1 for a, b in zip(numbers, numbers[1:]) if b < a)
    # Datagrams sent at least half the spacing apart that arrive less than a quarter of their
    # send gap apart: what the path bunched, not what the sender did.
    bunched = sum(1 for i in range(1, len(arrivals))
                  if sends[i] - sends[i - 1] >= spacing / 2 and arrivals[i] - arrivals[i - 1] < (sends[i] - sends[i - 1]) / 4)
    if not delays:
        print("received 0")
    else:
        ordered = sorted(delays)
        pick = lambda q: ordered[min(len(ordered) - 1, int(q * len(ordered)))]
        print(f"received {len(delays)} of {count}, lost {count - len(set(numbers))}, reordered {reordered}, "
              f"one-way ms {ordered[0]:.2f}/{pick(0.5):.2f}/{pick(0.99):.2f}/{ordered[-1]:.2f}, "
              f"bunched {bunched}")
