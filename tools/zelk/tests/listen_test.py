#!/usr/bin/env python3
"""zelk listen on several threads, where its received files go, and TLS on
listen and send with certificates made at test time by the openssl tool.

    listen_test.py ZELK

Everything runs in a scratch directory that is removed at the end.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ZELK = None
SCRATCH = None

EXAMPLE = {"cmd": 258, "seq": 7, "params": [{"id": 1, "type": "byte", "value": 42},
                                            {"id": 4, "type": "str", "value": "hi"}]}


def write_json(name, messages):
    p = os.path.join(SCRATCH, name)
    with open(p, "w") as f:
        json.dump(messages, f)
    return p


class Listener:
    def __init__(self, *args, cwd=None):
        self.port_file = tempfile.mktemp(dir=SCRATCH)
        self.out = open(tempfile.mktemp(dir=SCRATCH), "w+")
        self.err = open(tempfile.mktemp(dir=SCRATCH), "w+")
        self.proc = subprocess.Popen([ZELK, "listen", "--port", "0", "--port-file", self.port_file, "-q", *args],
                                     stdout=self.out, stderr=self.err, cwd=cwd or SCRATCH)
        deadline = time.monotonic() + 20
        while not os.path.exists(self.port_file):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("the listener did not start: " + self.stderr())
            time.sleep(0.02)
        with open(self.port_file) as f:
            self.port = int(f.read())

    def stderr(self):
        if self.err.closed:
            return self.err_text
        self.err.seek(0)
        return self.err.read()

    def lines(self):
        return [json.loads(line) for line in self.out_text.splitlines() if line.strip()]

    def wait(self, seconds=60):
        return self.proc.wait(seconds)

    # Stops the listener if it still runs, and keeps what it wrote.
    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(20)
        self.out.seek(0)
        self.out_text = self.out.read()
        self.err_text = self.stderr()
        self.out.close()
        self.err.close()


def send_async(port, path, cwd=None):
    return subprocess.Popen([ZELK, "send", f"127.0.0.1:{port}", path, "-q", "--wait", "10"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd or SCRATCH)


class Threads(unittest.TestCase):
    def test_every_message_once_and_exactly_the_count(self):
        # 8 senders of 25 messages each, numbered so that a message printed
        # twice or lost shows.
        paths = [write_json(f"batch{k}.json", [dict(EXAMPLE, seq=k * 100 + i) for i in range(25)])
                 for k in range(8)]
        for count, threads in ((200, 4), (50, 4), (200, 1)):
            with self.subTest(count=count, threads=threads):
                lst = Listener("--threads", str(threads), "--count", str(count))
                try:
                    senders = [send_async(lst.port, p) for p in paths]
                    codes = [s.wait(60) for s in senders]
                    code = lst.wait()
                finally:
                    lst.stop()
                seqs = [m["seq"] for m in lst.lines()]
                self.assertEqual(len(seqs), count, lst.stderr())
                self.assertEqual(len(set(seqs)), count)
                if count == 200:
                    self.assertEqual(codes, [0] * 8)
                    self.assertEqual(code, 0, lst.stderr())
                else:
                    # Those whose messages were past the count heard of it.
                    self.assertGreaterEqual(codes.count(1), 8 - count // 25)

    def test_threads_out_of_range_is_a_usage_error(self):
        for bad in ("0", "257", "x"):
            with self.subTest(bad=bad):
                r = subprocess.run([ZELK, "listen", "--threads", bad], capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, 2, r.stderr)


class FilesDir(unittest.TestCase):
    def test_received_files_default_to_the_current_directory_without_a_doubled_separator(self):
        src = os.path.join(SCRATCH, "payload.bin")
        with open(src, "wb") as f:
            f.write(b"contents\n")
        msg = write_json("file.json", [{"cmd": 9, "seq": 1, "params": [{"id": 1, "type": "file", "path": src}]}])
        for args, where in (((), "."), (("--files-dir", "rx/"), "rx"), (("--files-dir", "rx//"), "rx")):
            with self.subTest(args=args):
                cwd = tempfile.mkdtemp(dir=SCRATCH)
                os.mkdir(os.path.join(cwd, "rx"))
                lst = Listener("--count", "1", *args, cwd=cwd)
                try:
                    self.assertEqual(send_async(lst.port, msg).wait(60), 0)
                    self.assertEqual(lst.wait(), 0, lst.stderr())
                finally:
                    lst.stop()
                path = lst.lines()[0]["params"][0]["path"]
                self.assertNotIn("//", path)
                self.assertEqual(os.path.dirname(path), where)
                with open(os.path.join(cwd, path), "rb") as f:
                    self.assertEqual(f.read(), b"contents\n")
                self.assertEqual(os.listdir(tempfile.gettempdir()).count(os.path.basename(path)), 0)


def openssl_cert(name, san):
    """A self-signed certificate and its key, made now in the scratch directory."""
    cert, key = os.path.join(SCRATCH, name + ".pem"), os.path.join(SCRATCH, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=zelk test", "-addext", "subjectAltName=" + san],
                   check=True, capture_output=True, timeout=60)
    return cert, key


def run_send(port, path, *extra, host="127.0.0.1"):
    return subprocess.run([ZELK, "send", f"{host}:{port}", path, "-q", "--wait", "10", *extra],
                          capture_output=True, text=True, timeout=60, cwd=SCRATCH)


@unittest.skipUnless(shutil.which("openssl"), "the openssl tool is not installed")
class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cert, cls.key = openssl_cert("good", "IP:127.0.0.1,DNS:localhost")
        cls.other, cls.other_key = openssl_cert("other", "DNS:other.invalid")
        # Small messages, and one of 600 kB that takes many TLS records
        # and writes both ways.
        cls.msgs = write_json("tls.json", [EXAMPLE, {"cmd": 3, "seq": 9, "params": [
            {"id": 1, "type": "data", "hex": "ab" * 600000}]}, dict(EXAMPLE, seq=10)])

    def test_echo_over_tls_with_the_certificate_checked(self):
        for threads in ("1", "4"):
            lst = Listener("--echo", "--threads", threads, "--tls-cert", self.cert, "--tls-key", self.key)
            try:
                for host in ("127.0.0.1", "localhost"):
                    with self.subTest(host=host, threads=threads):
                        r = run_send(lst.port, self.msgs, "--tls", "--tls-ca", self.cert, host=host)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        replies = [json.loads(line) for line in r.stdout.splitlines()]
                        self.assertEqual([m["seq"] for m in replies], [7, 9, 10])
                        self.assertEqual(len(replies[1]["params"][0]["hex"]), 1200000)
            finally:
                lst.stop()
            self.assertEqual([m["seq"] for m in lst.lines()], [7, 9, 10] * 2)

    def test_refusals_are_said_and_nothing_is_delivered(self):
        # Verification is on by default: without --tls-ca the system's
        # authorities do not know the test's certificate; a certificate for
        # another name is refused too; plain and TLS peers do not mix.
        plain = Listener()
        for cert, key, extra, words in (
                (self.cert, self.key, ("--tls",), "certificate was not accepted"),
                (self.other, self.other_key, ("--tls", "--tls-ca", self.other), "certificate was not accepted"),
                (self.cert, self.key, (), "reset"),
                (None, None, ("--tls", "--tls-ca", self.cert), "TLS")):
            with self.subTest(extra=extra, cert=cert):
                lst = Listener("--tls-cert", cert, "--tls-key", key) if cert else plain
                try:
                    r = run_send(lst.port, self.msgs, *extra)
                finally:
                    if cert:
                        lst.stop()
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(words, r.stderr)
                if cert:
                    self.assertEqual(lst.lines(), [])
        plain.stop()
        self.assertEqual(plain.lines(), [])

    def test_unusable_certificate_or_key_is_a_usage_error(self):
        for args in (("--tls-cert", self.cert), ("--tls-key", self.key),
                     ("--tls-cert", self.cert, "--tls-key", self.other_key),
                     ("--tls-cert", os.path.join(SCRATCH, "missing.pem"), "--tls-key", self.key)):
            with self.subTest(args=args):
                r = subprocess.run([ZELK, "listen", "--port", "0", *args], capture_output=True, text=True,
                                   timeout=20)
                self.assertEqual(r.returncode, 2, r.stderr)
        r = subprocess.run([ZELK, "send", "127.0.0.1:1", "--tls-ca", self.cert], capture_output=True, text=True,
                           timeout=20)
        self.assertEqual(r.returncode, 2, r.stderr)


def main():
    global ZELK, SCRATCH
    ZELK = os.path.abspath(sys.argv[1])
    SCRATCH = tempfile.mkdtemp(prefix="zelk-listen-test-")
    try:
        result = unittest.main(argv=sys.argv[:1], exit=False, verbosity=1).result
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
