"""Runs Debian's tinyproxy as a forwarding HTTP proxy on loopback.

Usage: python tinyproxy_peer.py LOGFILE
Writes a configuration that serves 127.0.0.1 only on a free port, starts tinyproxy in the
foreground with its log in LOGFILE, prints the port as the first line of standard output
once the proxy accepts connections, and stops tinyproxy on SIGTERM. Requests it forwards
carry a "Via: 1.1 tinyproxy ..." header; tunnels it opens are logged as "CONNECT host:port".
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    """Ends this process when the test that started it ends, even when it crashed."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


def main():
    log = os.path.abspath(sys.argv[1])
    workdir = tempfile.mkdtemp(prefix="kolv-tinyproxy-")
    port = free_port()
    conf = os.path.join(workdir, "tinyproxy.conf")
    with open(conf, "w") as f:
        f.write(
            f"Port {port}\n"
            "Listen 127.0.0.1\n"
            "Allow 127.0.0.1\n"
            f'LogFile "{log}"\n'
            "LogLevel Info\n"
            "MaxClients 64\n"
            "Timeout 600\n"
        )
    # SIGTERM is taken with sigwait below; blocked before the child starts, so it is not lost.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
    proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL,
                            preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_UNBLOCK,
                                                                      {signal.SIGTERM}))
    die_with_parent()
    # Ready means accepting connections; tinyproxy gives no other signal.
    while True:
        if proc.poll() is not None:
            sys.exit("tinyproxy exited with status %d" % proc.returncode)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.01)
    print(port, flush=True)
    signal.sigwait({signal.SIGTERM})
    proc.terminate()
    proc.wait()
    shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
