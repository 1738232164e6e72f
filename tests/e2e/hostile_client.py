#!/usr/bin/env python3
"""Hostile HTTP clients for the black-box test and the benchmark.

  hostile_client.py PORT ask REQUEST       one request (a Python string
      expression), prints "STATUS CONNECTION-HEADER eof|open replies=N"
  hostile_client.py PORT closed MODE       silent|drip; prints the seconds
      until the server closed the connection, or "open" after 30 s
  hostile_client.py PORT chunkext MIB      streams an endless chunk extension
      of up to MIB MiB; prints "closed after N MiB" or "sent all"
  hostile_client.py PORT hold N KIND [SECS]  N connections, idle or slowloris
      (a header byte every 5 s, reconnecting when dropped), held for SECS
      seconds or until killed; writes "ready" on stdout when all are open
  hostile_client.py PORT attack KIND N SECS  N connections, each sending
      KIND's request and never reading the reply, held for SECS seconds;
      writes "ready N" when all is sent, then at the end one line per reply
      status seen ("431 12") and how many were closed by the server
      ("closed 12"). KINDs: fields (209,000 tiny header fields and a body
      that never comes), bigheader (1 MiB of header, a body that never
      comes), unfinished (1 MiB of header without its end), accept (a
      960 KiB "Accept: *,*,..." scrape, again and again, replies read),
      noread (a scrape whose reply is never read), pipeline (1,500 pipelined
      "GET /", never read), partial (a header that never ends), trickle (a scrape whose reply is read 6 KB every
      20 s; prints the seconds until the server closed it), timeouts (as
      noread, the i-th naming a scrape timeout of 2^(i mod 8) - 0.5 +
      i / 10000 s: no two alike, every band of them hit; at the end, one line
      per status at the head of the unread replies, "none" for none)
"""
import collections
import resource
import select
import socket
import sys
import time

PORT = int(sys.argv[1])


def connect():
    s = socket.create_connection(("127.0.0.1", PORT))
    return s


def complete(data):
    """True when `data` holds a whole reply (with a Content-Length)."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        return False
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return len(body) >= int(value)
    return False


def read_all(s, limit=10.0):
    """Everything until end of stream or `limit` seconds, or one second
    after a whole reply has come; (data, eof)."""
    data = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if complete(data):
            end = min(end, time.monotonic() + 1.0)
        r, _, _ = select.select([s], [], [], max(0.0, end - time.monotonic()))
        if not r:
            return data, False
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data, True
        if not chunk:
            return data, True
        data += chunk
    return data, False


def ask(expr):
    s = connect()
    s.sendall(eval(expr).encode("latin-1"))
    data, eof = read_all(s)
    replies = data.count(b"HTTP/1.1 ")
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    status = head[0].split(" ")[1] if head and head[0].startswith("HTTP/") else "none"
    conn = "-"
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.lower() == "connection":
            conn = value.strip()
    print(status, conn, "eof" if eof else "open", "replies=%d" % replies)


def closed(mode):
    s = connect()
    t0 = time.monotonic()
    if mode == "drip":
        s.sendall(b"G")
    next_drip = t0 + 1
    drip = b"ET /healthz HTTP/1.1\r\nHost: x\r\nX-Drip: " + b"d" * 100000
    i = 0
    while time.monotonic() - t0 < 30:
        r, _, _ = select.select([s], [], [], 0.2)
        if r:
            try:
                if not s.recv(4096):
                    break
            except ConnectionResetError:
                break
        if mode == "drip" and time.monotonic() >= next_drip:
            try:
                s.send(drip[i:i + 1])
            except OSError:
                break
            i += 1
            next_drip += 1
    else:
        print("open")
        return
    print("%.1f" % (time.monotonic() - t0))


def chunkext(mib):
    s = connect()
    s.sendall(b"POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;e=")
    block = b"e" * 65536
    sent = 0
    try:
        while sent < mib << 20:
            s.sendall(block)
            sent += len(block)
    except OSError:
        print("closed after %d MiB" % (sent >> 20))
        return
    data, eof = read_all(s, 20)
    print("sent all", "eof" if eof else "open", data.split(b"\r\n", 1)[0].decode())


def hold(n, kind, secs):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 64)), hard))
    socks = []
    for _ in range(n):
        try:
            s = connect()
        except OSError:
            continue
        s.setblocking(False)
        socks.append(s)
    print("ready", len(socks), flush=True)
    end = time.monotonic() + secs
    drip = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 10000
    pos = [0] * len(socks)
    while time.monotonic() < end:
        time.sleep(5 if kind == "slowloris" else 1)
        if kind != "slowloris":
            continue
        for k, s in enumerate(socks):
            try:
                s.send(drip[pos[k]:pos[k] + 1])
                pos[k] += 1
            except OSError:
                s.close()
                try:
                    socks[k] = connect()
                    socks[k].setblocking(False)
                except OSError:
                    pass
                pos[k] = 0


def attack_request(kind, i):
    host = b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
    if kind == "fields":
        return host + b"a:b\r\n" * 209000 + b"Content-Length: 10\r\n\r\n"
    if kind == "bigheader":
        field = b"X-F: " + b"f" * 60000 + b"\r\n"
        return host + field * 17 + b"Content-Length: 10\r\n\r\n"
    if kind == "unfinished":
        return host + b"X-U: " + b"u" * 60000 + b"\r\n" + b"X-V: " + b"v" * (950 * 1024)
    if kind == "accept":
        # In fields of 64 KiB, the most one field may hold.
        return host + (b"Accept: " + b"*," * 32000 + b"*\r\n") * 15 + b"\r\n"
    if kind == "partial":
        return host
    if kind in ("noread", "trickle"):
        return host + b"\r\n"
    if kind == "timeouts":
        timeout = 2 ** (i % 8) - 0.5 + i / 10000
        return host + b"X-Prometheus-Scrape-Timeout-Seconds: %.4f\r\n\r\n" % timeout
    if kind == "pipeline":
        return b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 1500
    raise SystemExit("unknown attack " + kind)


def attack(kind, n, secs):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 64)), hard))
    conns = {}  # socket -> bytes still to send
    statuses = collections.Counter()
    closed = 0
    t0 = time.monotonic()

    def open_one(i=0):
        s = socket.socket()
        if kind in ("noread", "pipeline", "trickle", "timeouts"):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            s.connect(("127.0.0.1", PORT))
        except OSError:
            s.close()
            return
        s.setblocking(False)
        conns[s] = memoryview(attack_request(kind, i))

    for i in range(n):
        open_one(i)
    ready = False
    heads = {}
    end = time.monotonic() + secs
    next_trickle = time.monotonic()
    reads = kind in ("accept", "trickle", "fields", "bigheader", "unfinished", "partial")
    while time.monotonic() < end and conns:
        sending = [s for s, left in conns.items() if len(left)]
        if not sending and not ready:
            print("ready", len(conns), flush=True)
            ready = True
        # poll, not select: there may be more than 1,024 descriptors.
        poller = select.poll()
        by_fd = {}
        reading = kind == "accept" or (kind == "trickle" and time.monotonic() >= next_trickle)
        read_now = reads and (kind != "trickle" or reading)
        for s, left in conns.items():
            events = (select.POLLIN if read_now else 0) | (select.POLLOUT if len(left) else 0)
            if events:
                poller.register(s, events)
                by_fd[s.fileno()] = s
        r, w = [], []
        for fd, ev in poller.poll(500) if by_fd else time.sleep(0.5) or []:
            if ev & select.POLLOUT:
                w.append(by_fd[fd])
            if ev & (select.POLLIN | select.POLLHUP | select.POLLERR):
                r.append(by_fd[fd])
        for s in w:
            try:
                k = s.send(conns[s][:262144])
                conns[s] = conns[s][k:]
            except OSError:
                conns[s] = conns[s][:0]  # refused and closed: read what came, if reading
        for s in r:
            if s not in conns:
                continue
            try:
                data = s.recv(6000 if kind == "trickle" else 65536)
            except OSError:
                data = b""
            if data:
                heads[s] = heads.get(s, b"") + data
                if kind == "accept" and complete(heads[s]):
                    statuses[heads[s].split(b" ", 2)[1].decode()] += 1
                    heads[s] = b""
                    conns[s] = memoryview(attack_request(kind, 0))  # the next scrape
                continue
            if s in heads and heads[s].startswith(b"HTTP/1.1 "):
                statuses[heads[s].split(b" ", 2)[1].decode()] += 1
            closed += 1
            if kind == "trickle":
                print("closed after %.1f s" % (time.monotonic() - t0))
            del conns[s]
            heads.pop(s, None)
            s.close()
            if kind == "accept":
                open_one()
        if kind == "trickle" and reading:
            next_trickle = time.monotonic() + 20
    if not ready:
        print("ready", len(conns), flush=True)
    if kind == "timeouts":
        for s in conns:
            try:
                head = s.recv(12, socket.MSG_PEEK | socket.MSG_DONTWAIT)
            except OSError:
                head = b""
            statuses[head[9:12].decode() if head.startswith(b"HTTP/1.1 ") else "none"] += 1
    for status, count in sorted(statuses.items()):
        print(status, count)
    print("closed", closed, flush=True)


cmd = sys.argv[2]
if cmd == "ask":
    ask(sys.argv[3])
elif cmd == "closed":
    closed(sys.argv[3])
elif cmd == "chunkext":
    chunkext(int(sys.argv[3]))
elif cmd == "attack":
    attack(sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
elif cmd == "hold":
    hold(int(sys.argv[3]), sys.argv[4], float(sys.argv[5]) if len(sys.argv) > 5 else 1e9)
