"""A slow link to an X server: relays TCP connections on 127.0.0.1:6000+N to the
server's unix socket and delivers every chunk, each way, a set time after it
arrived (in order, with no limit on throughput), and counts the waits on the
server of each connection.

    python3 bench/xrelay.py DELAY_MS

Connects to the server DISPLAY names (a local one), takes a free display
number N and prints "ready 127.0.0.1:N". Each line "report" on standard input
is answered by one line of JSON: the connections closed since the last
report, each with the times (CLOCK_MONOTONIC, as bench/xwatch) it was
accepted and closed and the time of each wait. Ends at end of input.

A wait: the client sends after having been silent for at least a round trip
(twice the delay), and within half a round trip of a delivery from the server
inside that silence. A client blocked on a reply stays silent from its request
until the reply is delivered, one round trip later, and answers at once; a
client busy on its own, or one that has nothing more to say, is silent without
a delivery that it answers. The client's close counts as an answer, and the
connection's set-up as a wait: its first request is the set-up's. (The TCP
handshake itself is not delayed.)
"""

import collections
import json
import os
import selectors
import socket
import sys
import time


class Direction:
    """Chunks on their way from one socket to the other, each with the time it may go."""

    def __init__(self, source, target):
        self.source, self.target = source, target
        self.queue = collections.deque()
        self.unsent = b""
        self.ended = False


class Connection:
    def __init__(self, relay, client, server):
        self.relay, self.client, self.server = relay, client, server
        self.upstream = Direction(client, server)
        self.downstream = Direction(server, client)
        self.accepted = self.last_request = time.monotonic()
        self.last_delivery = None
        self.waits = []
        for sock in (client, server):
            sock.setblocking(False)
            relay.interest[sock] = {"read": True, "write": False}
        relay.selector.register(client, selectors.EVENT_READ, (self, self.upstream))
        relay.selector.register(server, selectors.EVENT_READ, (self, self.downstream))

    def received(self, direction):
        try:
            data = direction.source.recv(1 << 20)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        now = time.monotonic()
        if direction is self.upstream:
            round_trip = 2 * self.relay.delay
            if (self.relay.delay > 0 and now - self.last_request >= round_trip and self.last_delivery is not None
                    and self.last_delivery > self.last_request and now - self.last_delivery <= round_trip / 2):
                self.waits.append(now)
            self.last_request = now
        if not data:
            direction.ended = True
            self.relay.watch(direction.source, self, read=False)
            self.flush(direction)
            return
        direction.queue.append((now + self.relay.delay, data))

    def flush(self, direction):
        """Writes what is due; ends the connection once a side has closed and all it said is out."""
        now = time.monotonic()
        while direction.queue and direction.queue[0][0] <= now:
            direction.unsent += direction.queue.popleft()[1]
        if direction.unsent:
            try:
                sent = direction.target.send(direction.unsent)
                direction.unsent = direction.unsent[sent:]
                if sent and direction is self.downstream:
                    self.last_delivery = time.monotonic()
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                direction.ended, direction.queue, direction.unsent = True, collections.deque(), b""
        self.relay.watch(direction.target, self, write=bool(direction.unsent))
        if direction.ended and not direction.queue and not direction.unsent:
            self.close()

    def close(self):
        if self not in self.relay.connections:
            return
        for sock in (self.client, self.server):
            if any(self.relay.interest.pop(sock).values()):
                self.relay.selector.unregister(sock)
            sock.close()
        self.relay.connections.remove(self)
        self.relay.closed.append({"accepted": self.accepted, "closed": time.monotonic(), "waits": self.waits})


class Relay:
    def __init__(self, delay, server_path):
        self.delay, self.server_path = delay, server_path
        self.selector = selectors.DefaultSelector()
        self.connections, self.closed, self.interest = [], [], {}
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        for number in range(100, 400):
            try:
                self.listener.bind(("127.0.0.1", 6000 + number))
                break
            except OSError:
                continue
        else:
            raise SystemExit("xrelay: no free display number")
        self.display = f"127.0.0.1:{number}"
        self.listener.listen(16)
        self.selector.register(self.listener, selectors.EVENT_READ, None)
        self.selector.register(sys.stdin, selectors.EVENT_READ, "input")

    def watch(self, sock, connection, read=None, write=None):
        """Sets what the relay waits for on sock; a socket that needs nothing is left out of the selector."""
        wanted = self.interest.setdefault(sock, {"read": True, "write": False})
        before = dict(wanted)
        if read is not None:
            wanted["read"] = read
        if write is not None:
            wanted["write"] = write
        if wanted == before:
            return
        events = (selectors.EVENT_READ if wanted["read"] else 0) | (selectors.EVENT_WRITE if wanted["write"] else 0)
        data = (connection, connection.upstream if sock is connection.client else connection.downstream)
        registered = any(before.values())
        if events and registered:
            self.selector.modify(sock, events, data)
        elif events:
            self.selector.register(sock, events, data)
        elif registered:
            self.selector.unregister(sock)

    def accept(self):
        client, _ = self.listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.connect(self.server_path)
        self.connections.append(Connection(self, client, server))

    def run(self):
        print(f"ready {self.display}", flush=True)
        while True:
            # The queues are in order of arrival, so each one's first chunk is its next due.
            due = [direction.queue[0][0] for connection in self.connections
                   for direction in (connection.upstream, connection.downstream) if direction.queue]
            timeout = max(0.0, min(due) - time.monotonic()) if due else None
            for key, events in self.selector.select(timeout):
                if key.data is None:
                    self.accept()
                elif key.data == "input":
                    line = sys.stdin.readline()
                    if not line:
                        return
                    print(json.dumps(self.closed), flush=True)
                    self.closed = []
                else:
                    connection, direction = key.data
                    if connection not in self.connections:
                        continue
                    if events & selectors.EVENT_READ:
                        connection.received(direction)
                    if events & selectors.EVENT_WRITE and connection in self.connections:
                        other = connection.downstream if key.fileobj is connection.client else connection.upstream
                        connection.flush(other)
            for connection in list(self.connections):
                for direction in (connection.upstream, connection.downstream):
                    if connection in self.connections and direction.queue and direction.queue[0][0] <= time.monotonic():
                        connection.flush(direction)


def main():
    display = os.environ.get("DISPLAY", "")
    if not display.startswith(":"):
        raise SystemExit("xrelay: DISPLAY must name a local server (:N)")
    relay = Relay(float(sys.argv[1]) / 1000, f"/tmp/.X11-unix/X{display[1:].split('.')[0]}")
    relay.run()


if __name__ == "__main__":
    main()
