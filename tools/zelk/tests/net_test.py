#!/usr/bin/env python3
"""zelk listen and zelk send against hostile, slow and crowded peers.

Usage: net_test.py ZELK

Every peer is on the loopback interface. Every wait is bounded by what it
expects (a message, a close, an exit) and fails with what it was waiting for
and what the listener said, so that a listener that hangs fails the test in
seconds. The scratch directory and every process started are gone when the
run ends.
"""
import json
import re
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ZELK = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
WORK = None
EXAMPLE = {"cmd": 258, "seq": 7, "encrypt": 0, "params": [{"id": 1, "type": "byte", "value": 42}]}


def path(name):
    return os.path.join(WORK, name)


def write_json(name, messages):
    with open(path(name), "w") as f:
        for m in messages:
            f.write(json.dumps(m) + "\n")
    return path(name)


def encode(messages):
    src = write_json("encode-in.json", messages)
    run([ZELK, "encode", "-q", "-o", path("encode-out.bin"), src], 60, "zelk encode", check=True)
    with open(path("encode-out.bin"), "rb") as f:
        return f.read()


def header(cmd, seq, count, body_len, encrypt=0):
    return struct.pack("<BHHBBI", 2, cmd, seq, encrypt, count, body_len)


def wait_for(cond, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


def expect(cond, seconds, what, detail=lambda: ""):
    """Waits at most `seconds` for cond(); otherwise fails, naming what it waited for."""
    if not wait_for(cond, seconds):
        raise AssertionError(f"waited {seconds} s for {what}{detail()}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Listener:
    count = 0

    def __init__(self, *args, nofile=None):
        Listener.count += 1
        self.name = path(f"listener{Listener.count}")
        self.portfile = self.name + ".port"
        limit = None
        if nofile:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        self.out = open(self.name + ".out", "w")
        self.errf = open(self.name + ".err", "w")
        self.proc = subprocess.Popen([ZELK, "listen", "--port", "0", "--port-file", self.portfile, "-q", *args],
                                     stdout=self.out, stderr=self.errf, preexec_fn=limit)
        # The port file is written whole once the socket listens.
        if not wait_for(lambda: self.port_written() or self.proc.poll() is not None, 30) or not self.port_written():
            self.stop()
            raise AssertionError("the listener did not start within 30 s: " + self.err())
        with open(self.portfile) as f:
            self.port = int(f.read())
        self.target = f"127.0.0.1:{self.port}"

    def port_written(self):
        try:
            with open(self.portfile) as f:
                return f.read().strip().isdigit()
        except FileNotFoundError:
            return False

    def err(self):
        with open(self.name + ".err") as f:
            return f.read()

    def lines(self):
        """The messages printed so far: whole lines only, as a line may still be being written."""
        with open(self.name + ".out") as f:
            text = f.read()
        return [json.loads(line) for line in text[:text.rfind("\n") + 1].splitlines() if line.strip()]

    def detail(self):
        status = "running" if self.proc.poll() is None else f"exited with status {self.proc.returncode}"
        return f"; the listener is {status}, has printed {len(self.lines())} message(s), stderr: {self.err()[-2000:]}"

    def expect_lines(self, n, seconds=10, what=None):
        """Waits for at least n messages, failing at once should the listener exit short of them."""
        expect(lambda: len(self.lines()) >= n or self.proc.poll() is not None, seconds,
               what or f"the listener to print {n} message(s)", self.detail)
        if len(self.lines()) < n:
            raise AssertionError(f"the listener exited before printing {n} message(s){self.detail()}")
        return self.lines()

    def expect_err(self, text, seconds=10):
        expect(lambda: text in self.err(), seconds, f"the listener to report {text!r}", self.detail)

    def wait(self, seconds=10):
        """The listener's status once it has exited by itself (--count), within seconds."""
        try:
            self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"waited {seconds} s for the listener to exit{self.detail()}") from None
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        self.errf.close()
        return self.proc.returncode


def connect(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(20)
    s.connect(("127.0.0.1", port))
    return s


def run(args, seconds, what, **kw):
    """subprocess.run bounded by seconds, failing with what it waited for."""
    try:
        return subprocess.run(args, timeout=seconds, **kw)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"waited {seconds} s for {what}") from None


def send(target, messages, *extra, wait=10, timeout=None):
    """zelk send, bounded by its --wait for the peer's close and the time to send."""
    src = write_json(f"send-{time.monotonic_ns()}.json", messages)
    seconds = timeout or wait + 20
    try:
        return run([ZELK, "send", "-q", "--wait", str(wait), *extra, target, src], seconds,
                   f"zelk send to {target} to finish (--wait {wait})", capture_output=True, text=True)
    finally:
        os.unlink(src)


def peer_closed(s, seconds=10):
    """Whether the listener ended the connection within seconds: a reset or an end of stream."""
    end = time.monotonic() + seconds
    try:
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return False  # still sending, never closing
            s.settimeout(left)
            if not s.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def expect_closed(s, what, seconds=10, lst=None):
    if not peer_closed(s, seconds):
        raise AssertionError(f"waited {seconds} s for the listener to close {what}" + (lst.detail() if lst else ""))


class Net(unittest.TestCase):
    def listener(self, *args, **kw):
        lst = Listener(*args, **kw)
        self.addCleanup(lst.stop)
        return lst

    def burst(self, lst, n, wait=30, idle=15):
        """n `zelk send` clients started at once, one message each; gives their statuses.

        Fails as soon as neither a sender has finished nor the listener has
        printed a message for `idle` seconds: a listener that hangs is seen
        within seconds, however many senders there are."""
        self.addCleanup(lambda: lst.proc.poll() is None and lst.proc.send_signal(signal.SIGCONT))
        procs = []
        for i in range(n):
            src = write_json(f"burst{i}.json", [{"cmd": 1, "seq": i, "params": [
                {"id": 1, "type": "str", "value": f"client {i}"}]}])
            err = open(path(f"burst{i}.err"), "w")
            procs.append((subprocess.Popen([ZELK, "send", "-q", "--wait", str(wait), lst.target, src],
                                           stdout=subprocess.DEVNULL, stderr=err), err))
        codes = [None] * n
        seen, since = None, time.monotonic()
        while None in codes:
            for i, (p, _) in enumerate(procs):
                if codes[i] is None and p.poll() is not None:
                    codes[i] = p.returncode
            progress = (codes.count(None), len(lst.lines()), lst.proc.poll())
            if progress != seen:
                seen, since = progress, time.monotonic()
            elif time.monotonic() - since > idle:
                for p, _ in procs:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                raise AssertionError(f"waited {idle} s for any of {codes.count(None)} of {n} senders to finish "
                                     f"or the listener to print a message{lst.detail()}")
            time.sleep(0.05)
        for _, err in procs:
            err.close()
        return codes

    def check_burst(self, codes, delivered):
        seqs = [m["seq"] for m in delivered]
        print(f"\n  burst: {len(codes)} connections, {len(seqs)} messages delivered, "
              f"{sum(1 for c in codes if c != 0)} senders exited non-zero", file=sys.stderr)
        self.assertEqual(len(seqs), len(set(seqs)), "a message delivered twice")
        lost_in_silence = [i for i, c in enumerate(codes) if c == 0 and i not in set(seqs)]
        self.assertEqual(lost_in_silence, [], "clients that exited 0 but whose message never arrived")

    def test_burst_of_200_delivers_every_message(self):
        # The listener is held still while the 200 connect and send, so that
        # all of them wait in the backlog at once.
        lst = self.listener()
        lst.proc.send_signal(signal.SIGSTOP)
        threading.Timer(3, lambda: lst.proc.send_signal(signal.SIGCONT)).start()
        codes = self.burst(lst, 200)
        # Lost messages are named by check_burst below.
        wait_for(lambda: len(lst.lines()) >= codes.count(0), 10)
        lst.stop()
        self.check_burst(codes, lst.lines())
        failed = [i for i, c in enumerate(codes) if c != 0]
        self.assertEqual(failed, [], "clients failed: " + "".join(open(path(f"burst{i}.err")).read() for i in failed[:3]))

    def test_burst_past_the_count_every_loser_fails(self):
        # The listener stops after 60 of 200 messages: each of the other 140
        # senders must hear that its message was not taken. All of them have
        # connected and sent by the time the listener goes on.
        lst = self.listener("--count", "60")
        lst.proc.send_signal(signal.SIGSTOP)
        threading.Timer(3, lambda: lst.proc.send_signal(signal.SIGCONT)).start()
        codes = self.burst(lst, 200)
        self.assertEqual(lst.wait(), 0, lst.err())
        delivered = lst.lines()
        self.assertEqual(len(delivered), 60)
        self.check_burst(codes, delivered)
        self.assertGreaterEqual(codes.count(1), 140)

    def test_count_stops_inside_one_chunk(self):
        lst = self.listener("--count", "2")
        s = connect(lst.port)
        s.sendall(encode([EXAMPLE, dict(EXAMPLE, seq=8), dict(EXAMPLE, seq=9)]))
        told = False
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            told = True  # reset already
        self.assertEqual(lst.wait(), 0, lst.err())
        self.assertEqual([m["seq"] for m in lst.lines()], [7, 8])
        s.settimeout(10)
        try:
            while not told and s.recv(65536):
                pass
        except ConnectionResetError:
            told = True
        except socket.timeout:
            raise AssertionError("waited 10 s for the listener to reset the connection of the third message") from None
        self.assertTrue(told, "the sender of the third message is not told")
        s.close()
        # zelk send itself: the third message is lost, so it fails.
        lst = self.listener("--count", "2")
        r = send(lst.target, [EXAMPLE, EXAMPLE, EXAMPLE])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("reset", r.stderr)
        self.assertEqual(lst.wait(), 0)
        self.assertEqual(len(lst.lines()), 2)

    def test_a_peer_that_never_reads_does_not_stop_the_others(self):
        lst = self.listener("--echo", "--write-timeout", "2")
        big = encode([{"cmd": 3, "params": [{"id": 1, "type": "data", "hex": "ab" * 1000000}]}] * 16)
        hog = connect(lst.port, rcvbuf=4096)
        sender = threading.Thread(target=lambda: self.sendall_quietly(hog, big), daemon=True)
        sender.start()
        lst.expect_lines(2, 10, "the listener to print two of the hog's messages")
        # While the hog's replies pile up, another client is served at once.
        r = send(lst.target, [EXAMPLE])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["seq"], 7)
        lst.expect_err("has taken none of its replies", 30)
        expect_closed(hog, "the connection of the peer that never reads", lst=lst)
        hog.close()
        sender.join(30)
        r = send(lst.target, [EXAMPLE])
        self.assertEqual(r.returncode, 0, r.stderr)

    @staticmethod
    def sendall_quietly(s, data):
        try:
            s.sendall(data)
        except OSError:
            pass

    def test_send_confirms_delivery_by_the_peers_close(self):
        # Peers of every kind on a plain socket; the sender must exit 1 with
        # the reason unless the peer read everything and closed in order.
        def reads_all(c):
            while c.recv(65536):
                pass
            c.close()

        def resets(c):
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()

        def closes_at_once(c):
            c.close()

        def reads_a_little(c):
            c.recv(100)
            c.close()

        def never_closes(c):
            while c.recv(65536):
                pass
            time.sleep(3)
            c.close()

        big = [{"cmd": 4, "params": [{"id": 1, "type": "data", "hex": "cd" * 600000}]}]
        cases = [  # peer, messages, --wait, status, stderr
            (reads_all, big, 5, 0, ""),
            (resets, [EXAMPLE], 5, 1, "reset"),
            (closes_at_once, [EXAMPLE], 5, 1, "before it read everything|reset"),
            (reads_a_little, big, 5, 1, "before it read everything|reset"),
            (never_closes, [EXAMPLE], 0.5, 1, "delivery not confirmed"),
        ]
        for peer, messages, wait, status, pattern in cases:
            with self.subTest(peer=peer.__name__):
                srv = socket.socket()
                srv.bind(("127.0.0.1", 0))
                srv.listen(1)
                srv.settimeout(30)

                def serve():
                    try:
                        c, _ = srv.accept()
                        c.settimeout(30)
                        peer(c)
                    except OSError:
                        pass

                t = threading.Thread(target=serve, daemon=True)
                t.start()
                r = send(f"127.0.0.1:{srv.getsockname()[1]}", messages, wait=wait)
                t.join(30)
                srv.close()
                self.assertEqual(r.returncode, status, r.stderr)
                if pattern:
                    self.assertRegex(r.stderr, pattern)

    def test_send_of_a_file_that_cannot_be_read(self):
        # A missing file is found before connecting; one the library fails
        # to read only once sending has begun resets the connection, so that
        # the peer does not take the early end for a complete exchange.
        os.makedirs(path("a-directory"), exist_ok=True)
        missing = path("no-such-file.bin")
        cases = [  # file path, stderr, what the peer sees
            (missing, "message 2 cannot be sent: " + re.escape(missing) + ": No such file or directory", None),
            (path("a-directory"), "message 2 could not be .*: a file to send cannot be opened", "reset"),
        ]
        for file, pattern, peer_sees in cases:
            with self.subTest(file=os.path.basename(file)), socket.socket() as srv:
                srv.bind(("127.0.0.1", 0))
                srv.listen(1)
                r = send(f"127.0.0.1:{srv.getsockname()[1]}",
                         [EXAMPLE, {"cmd": 9, "params": [{"id": 1, "type": "file", "path": file}]}], wait=5)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, pattern)
                # The sender has exited: a connection it made waits in the backlog.
                srv.setblocking(False)
                try:
                    c, _ = srv.accept()
                except BlockingIOError:
                    seen = None
                else:
                    with c:
                        c.settimeout(10)
                        try:
                            while c.recv(65536):
                                pass
                            seen = "orderly close"
                        except ConnectionResetError:
                            seen = "reset"
                        except socket.timeout:
                            seen = "neither a close nor a reset within 10 s"
                self.assertEqual(seen, peer_sees)

    def test_out_of_descriptors_the_listener_neither_spins_nor_stops(self):
        lst = self.listener("--idle-timeout", "60", nofile=16)
        held = []
        for _ in range(30):
            held.append(connect(lst.port))
        lst.expect_err("out of descriptors")
        before = cpu_seconds(lst.proc.pid)
        time.sleep(1.5)
        spent = cpu_seconds(lst.proc.pid) - before
        self.assertLess(spent, 0.5, "the listener spins while out of descriptors")
        # The excess connections were reset, not left waiting (one bound for all ten).
        end = time.monotonic() + 10
        reset = sum(1 for s in held[-10:] if peer_closed(s, max(0.1, end - time.monotonic())))
        self.assertEqual(reset, 10)
        for s in held:
            s.close()
        # The listener frees its descriptors as it reads those closes; until
        # then a new connection may still find none and be reset. It serves
        # again within the bound.
        end = time.monotonic() + 10
        while True:
            r = send(lst.target, [EXAMPLE])
            if r.returncode == 0 or time.monotonic() > end:
                break
            time.sleep(0.2)
        self.assertEqual(r.returncode, 0, r.stderr)
        expect(lambda: len(lst.lines()) == 1, 10, "the listener to print the one message", lst.detail)

    def test_max_connections_and_idle_timeout(self):
        lst = self.listener("--max-connections", "1", "--idle-timeout", "3")
        idle = connect(lst.port)
        time.sleep(0.2)
        client = subprocess.Popen([ZELK, "send", "-q", "--wait", "20", lst.target, write_json("one.json", [EXAMPLE])],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: client.poll() is None and client.kill())
        time.sleep(0.5)
        self.assertEqual(lst.lines(), [], "a second connection was served beside the first")
        try:
            # The idle connection is closed after 3 s; then the second is served.
            _, err = client.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            raise AssertionError("waited 30 s for the second sender to be served" + lst.detail()) from None
        self.assertEqual(client.returncode, 0, err)
        self.assertEqual(len(lst.lines()), 1)
        self.assertIn("idle for 3 s (--idle-timeout); connection closed", lst.err())
        expect_closed(idle, "the idle connection", lst=lst)
        idle.close()

    def test_size_and_memory_bounds(self):
        lst = self.listener("--max-message-size", "1000", "--max-memory", "1500000")
        r = send(lst.target, [{"cmd": 5, "params": [{"id": 1, "type": "data", "hex": "00" * 2000}]}])
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(lst.err(), "announces a message of 2017 bytes, above the limit of 1000")
        # A header that announces little but a record that runs on.
        s = connect(lst.port)
        s.sendall(header(5, 1, 1, 20) + bytes([0x10, 1]) + struct.pack("<I", 5000) + b"x" * 1200)
        expect_closed(s, "a connection whose record runs past --max-message-size", lst=lst)
        s.close()
        self.assertIn("runs past the limit of 1000 bytes", lst.err())

        lst = self.listener("--max-memory", "1500000")
        head = header(6, 1, 1, 1000006) + bytes([0x10, 1]) + struct.pack("<I", 1000000)
        first = connect(lst.port)
        first.sendall(head + b"a" * 10)
        wait_for(lambda: False, 0.3)
        second = connect(lst.port)
        second.sendall(head + b"b" * 10)
        expect_closed(second, "the connection beyond --max-memory", lst=lst)
        second.close()
        self.assertIn("above the limit of 1500000 (--max-memory)", lst.err())
        first.sendall(b"a" * (1000000 - 10))
        first.shutdown(socket.SHUT_WR)
        expect_closed(first, "the first connection once its message is whole", lst=lst)
        first.close()
        expect(lambda: len(lst.lines()) == 1, 10, "the listener to print the first connection's message", lst.detail)

    def test_files_of_a_failed_message(self):
        contents = os.urandom(3000)
        whole_file = bytes([0x14, 1]) + struct.pack("<I", len(contents)) + contents
        cases = [  # what follows the file record, listener options, the file stays
            (bytes([0x07, 2, 0]), [], False),
            (bytes([0x07, 2, 0]), ["--keep-failed-files"], True),
            (bytes([0x01]), [], False),  # the stream ends inside the next record's head
        ]
        for tail, options, kept in cases:
            message = header(7, 1, 2, len(whole_file) + 3) + whole_file + tail
            with self.subTest(tail=tail.hex(), options=options, command="decode"):
                files = tempfile.mkdtemp(dir=WORK)
                r = run([ZELK, "decode", "-q", "--files-dir", files, *options], 30, "zelk decode", input=message,
                        capture_output=True)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.check_failed_file(r.stderr.decode(), files, contents, kept)
            with self.subTest(tail=tail.hex(), options=options, command="listen"):
                files = tempfile.mkdtemp(dir=WORK)
                lst = self.listener("--files-dir", files, *options)
                s = connect(lst.port)
                s.sendall(message)
                try:
                    s.shutdown(socket.SHUT_WR)
                except OSError:
                    pass  # reset already
                expect_closed(s, "the connection of the failed message", lst=lst)
                s.close()
                lst.expect_err("connection closed")
                lst.stop()
                self.check_failed_file(lst.err(), files, contents, kept)

    def check_failed_file(self, err, files, contents, kept):
        found = re.search("the file received whole before that was (kept|removed): ([^;\n]+)", err)
        self.assertIsNotNone(found, err)
        self.assertEqual(found.group(1), "kept" if kept else "removed")
        named = found.group(2)
        self.assertEqual(os.path.dirname(os.path.abspath(named)), os.path.abspath(files))
        if kept:
            with open(named, "rb") as f:
                self.assertEqual(f.read(), contents)
        self.assertEqual(os.listdir(files), [os.path.basename(named)] if kept else [])


def main():
    global WORK
    if ZELK is None or not os.access(ZELK, os.X_OK):
        print("usage: net_test.py ZELK")
        return 2
    WORK = tempfile.mkdtemp(prefix="zelk-net-test-")
    try:
        result = unittest.main(exit=False, verbosity=2).result
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
    failed = len(result.failures) + len(result.errors)
    print(f"{result.testsRun - failed} passed, {failed} failed")
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
