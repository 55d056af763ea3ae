"""What the tests' own servers share: a free port to give one, and waiting until it answers."""
import socket
import time


def free_port(address="127.0.0.1"):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def listening(address, port, seconds):
    """Whether something accepts connections at ADDRESS:PORT within SECONDS."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            socket.create_connection((address, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False
