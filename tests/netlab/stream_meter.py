#!/usr/bin/env python3
"""Both ends of a goodput measurement through a byte pipe.
    stream_meter.py send SECONDS   writes pseudo-random bytes to standard output for that
                                   long (as fast as the pipe takes them), then reports
                                   "sent N bytes, sha256 H" on standard error
    stream_meter.py receive        reads standard input to its end, then reports
                                   "received N bytes, sha256 H in T s: G Mbit/s", T from
                                   the first byte to the last (the end of the stream may
                                   come much later, when a session times out)"""
import hashlib
import os
import sys
import time

mode = sys.argv[1]
digest = hashlib.sha256()
count = 0
if mode == "send":
    block = os.urandom(1 << 20)
    end = time.monotonic() + float(sys.argv[2])
    out = sys.stdout.buffer
    while time.monotonic() < end:
        out.write(block)
        digest.update(block)
        count += len(block)
    out.flush()
    print(f"sent {count} bytes, sha256 {digest.hexdigest()}", file=sys.stderr)
else:
    first = None
    source = sys.stdin.buffer
    while True:
        chunk = source.read1(1 << 20)
        if not chunk:
            break
        last = time.monotonic()
        if first is None:
            first = last
        digest.update(chunk)
        count += len(chunk)
    took = last - first if first is not None else 0.0
    rate = count * 8 / took / 1e6 if took > 0 else 0.0
    print(f"received {count} bytes, sha256 {digest.hexdigest()} in {took:.2f} s: {rate:.2f} Mbit/s", file=sys.stderr)
