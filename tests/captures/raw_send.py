#!/usr/bin/env python3
"""Writes byte streams to a zelk listener the way make_captures.sh needs them:
several messages in one write, one message in many tiny writes, and streams
that a receiver refuses. Each stream is one connection.

usage: raw_send.py PORT MODE FILE...
  whole  FILE: the whole file in one write (several messages, one segment)
  split  FILE: the file in writes of 1 to 7 bytes, one segment each
  each   FILE...: every file whole on a connection of its own
"""
import socket
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def finish(s):
    """Ends the connection once the listener has read what it wants; one
    that refused the stream may have reset the connection already."""
    try:
        s.shutdown(socket.SHUT_WR)
        s.settimeout(2)
        while s.recv(65536):
            pass
    except OSError:
        pass
    s.close()


def send(s, data):
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass


def main():
    port, mode, files = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
    if mode == "whole":
        s = connect(port)
        send(s, open(files[0], "rb").read())
        finish(s)
    elif mode == "split":
        data = open(files[0], "rb").read()
        s = connect(port)
        sizes = [1, 2, 3, 5, 7, 4, 6]
        i = k = 0
        while i < len(data):
            n = sizes[k % len(sizes)]
            s.sendall(data[i:i + n])
            i, k = i + n, k + 1
            # Each write leaves as a segment of its own before the next one.
            time.sleep(0.002)
        finish(s)
    elif mode == "each":
        for name in files:
            s = connect(port)
            send(s, open(name, "rb").read())
            finish(s)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
