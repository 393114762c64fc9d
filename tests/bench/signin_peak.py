#!/usr/bin/python3
"""Peak resident memory of the menu-bar app and of the installer during a
Claude sign-in whose token answer is 50 MB, one build beside another.

    /usr/bin/python3 tests/bench/signin_peak.py [--shots DIR] [BUILD ...]

Each BUILD is a build folder holding VOLKEN.app and "Volken Installer.app"
(default: build/). Every program runs for real under a private Xvfb, with a
private session bus and an unlocked gnome-keyring on it, HOME in a
temporary folder, xdg-open a stand-in that notes the address, and the
token endpoint a local fake (tests/fakes/claude_token_exchange.py
--access-token-bytes 50000000):

  app        VOLKEN with a stand-in engine that only waits, a tray host
             (tests/fakes/sni_host.py); "Sign in to Claude..." is clicked in
             the exported menu, the alerts are answered with key presses
             (xdotool): Open Claude, the code with the address's state, Save
             Sign-In.
  installer  "Volken Installer" with its page's DevTools port open; the page
             is moved to its Connect step (no install: that would stop every
             VOLKEN running on the machine), then "Connect Claude" and, with
             the code typed into the page's field, "Connect" are clicked.

For each it prints VmHWM (peak) before the sign-in and once its outcome is
shown, the outcome, and the size of claude_oauth.json and of the keychain
item left behind. With --shots each outcome is saved as a PNG there. For a
before/after figure, build another revision into a second folder (a
detached worktree, `cmake --build` of volken_app_bundle, volken_installer,
volken_installer_page and volken_installer_archive) and give both folders.
"""
import base64
import json
import os
import random
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import dbus

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKES = os.path.join(ROOT, "tests", "fakes")
TOKEN_BYTES = 50 * 1000 * 1000
procs = []


def start(argv, **kw):
    p = subprocess.Popen(argv, **kw)
    procs.append(p)
    return p


def stop_all():
    while procs:
        p = procs.pop()
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def read_line(pipe, timeout):
    end = time.time() + timeout
    buf = b""
    while time.time() < end:
        r, _, _ = select.select([pipe], [], [], max(0.0, end - time.time()))
        if not r:
            break
        c = os.read(pipe.fileno(), 1)
        if not c:
            break
        if c == b"\n":
            return buf.decode()
        buf += c
    return None


def wait_for(what, timeout, step=0.1):
    end = time.time() + timeout
    while time.time() < end:
        got = what()
        if got:
            return got
        time.sleep(step)
    return None


def start_xvfb():
    for _ in range(20):
        n = random.randint(200, 4000)
        if os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n):
            continue
        p = start(["Xvfb", ":%d" % n, "-screen", "0", "1280x900x24", "-nolisten", "tcp"],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if wait_for(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n) or p.poll() is not None, 20) and p.poll() is None:
            return ":%d" % n
    raise SystemExit("no Xvfb")


def peak_kb(pid):
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return -1


class Session:
    """Xvfb, a session bus with an unlocked keyring, a temporary home, the
    stand-in xdg-open and the hostile token endpoint."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="volken-signin-peak-")
        self.home = os.path.join(self.tmp, "home")
        self.support = os.path.join(self.home, "Library/Application Support/VOLKEN")
        os.makedirs(self.support)
        run = os.path.join(self.tmp, "run")
        os.makedirs(run, mode=0o700)
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        self.opened = os.path.join(self.tmp, "opened")
        with open(os.path.join(bin_dir, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%%s' \"$1\" > '%s.tmp' && mv '%s.tmp' '%s'\n"
                    % (self.opened, self.opened, self.opened))
        os.chmod(os.path.join(bin_dir, "xdg-open"), 0o755)
        self.display = start_xvfb()
        bus = start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE)
        self.address = read_line(bus.stdout, 10)
        token = start([sys.executable, os.path.join(FAKES, "claude_token_exchange.py"),
                       "--access-token-bytes", str(TOKEN_BYTES)], stdout=subprocess.PIPE)
        self.token_url = "http://127.0.0.1:%s" % read_line(token.stdout, 20).split()[1]
        self.env = {
            "PATH": bin_dir + ":/usr/bin:/bin", "HOME": self.home, "DISPLAY": self.display,
            "DBUS_SESSION_BUS_ADDRESS": self.address, "XDG_RUNTIME_DIR": run,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "QT_QPA_PLATFORM": "xcb", "VOLKEN_UPDATE_URL": "http://127.0.0.1:9",
            "VOLKEN_CLAUDE_PLATFORM_URL": self.token_url, "VOLKEN_CLAUDE_SIGNIN_URL": "http://127.0.0.1:9",
            "QTWEBENGINE_DISABLE_SANDBOX": "1",
        }
        start(["sh", "-c", "printf bench | exec gnome-keyring-daemon --foreground --unlock --components=secrets"],
              env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: "boolean true" in subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
             "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], env=self.env,
            capture_output=True, text=True).stdout, 10)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.env, capture_output=True, text=True).stdout.split()

    def state(self):
        if not os.path.exists(self.opened):
            return None
        query = urllib.parse.urlparse(open(self.opened).read()).query
        return urllib.parse.parse_qs(query).get("state", [None])[0]

    def leftovers(self):
        path = os.path.join(self.support, "claude_oauth.json")
        file_size = os.path.getsize(path) if os.path.exists(path) else None
        r = subprocess.run(["secret-tool", "lookup", "service", "VOLKEN Claude OAuth"], env=self.env,
                           capture_output=True)
        item_size = len(r.stdout) if r.returncode == 0 and r.stdout else None
        return file_size, item_size

    def shot(self, shots, name):
        if shots:
            os.makedirs(shots, exist_ok=True)
            subprocess.run(["import", "-window", "root", os.path.join(shots, name)], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        stop_all()
        shutil.rmtree(self.tmp, ignore_errors=True)


def app_run(build, shots, label):
    s = Session()
    try:
        bundle = os.path.join(s.tmp, "VOLKEN.app")
        shutil.copytree(os.path.join(build, "VOLKEN.app"), bundle, symlinks=True)
        helper = os.path.join(bundle, "Contents/Helpers/zentrakeep")
        with open(helper, "w") as f:
            f.write("#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.5; done\n")
        os.chmod(helper, 0o755)
        host = start([sys.executable, os.path.join(FAKES, "sni_host.py")], env=s.env, stdout=subprocess.PIPE)
        read_line(host.stdout, 10)
        log = open(os.path.join(s.tmp, "app.log"), "w")
        app = start([os.path.join(bundle, "Contents/MacOS/VOLKEN")], env=s.env, stdout=log, stderr=subprocess.STDOUT)
        line = read_line(host.stdout, 40) or ""
        bus = dbus.bus.BusConnection(s.address)
        item = bus.get_object(line[5:], "/StatusNotifierItem")
        menu_path = item.Get("org.kde.StatusNotifierItem", "Menu", dbus_interface="org.freedesktop.DBus.Properties")
        menu = bus.get_object(line[5:], menu_path)

        def sign_in_id():
            _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
            for child in layout[2]:
                if str(child[1].get("label", "")) == "Sign in to Claude...":
                    return int(child[0])
            return None

        time.sleep(3)
        idle = peak_kb(app.pid)
        menu.Event(sign_in_id(), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface="com.canonical.dbusmenu")

        def answer(keys, typed=None, seen=()):
            win = wait_for(lambda: [w for w in s.xdotool("search", "--onlyvisible", "--pid", str(app.pid))
                                    if w not in seen], 20)
            if not win:
                return None
            s.xdotool("windowfocus", "--sync", win[0])
            time.sleep(0.3)
            if typed:
                s.xdotool("type", "--delay", "5", typed)
            s.xdotool("key", keys)
            return win[0]

        first = answer("Return")                                   # "Sign in to Claude": Open Claude
        state = wait_for(s.state, 10)
        second = answer("Return", "code#%s" % state, seen=(first,))  # the code, then Save Sign-In
        # The outcome: a third alert, once the answer has been taken in.
        outcome = wait_for(lambda: [w for w in s.xdotool("search", "--onlyvisible", "--pid", str(app.pid))
                                    if w not in (first, second)], 120)
        time.sleep(1)
        s.shot(shots, "app-%s.png" % label)
        peak = peak_kb(app.pid)
        log.flush()
        failed = [l.split("sign-in failed: ", 1)[1].strip() for l in open(log.name) if "sign-in failed: " in l]
        result = ("failed: " + failed[-1]) if failed else ("connected" if outcome else "no outcome shown")
        file_size, item_size = s.leftovers()
        print("%-7s app        VmHWM idle %7d kB  after sign-in %7d kB  claude_oauth.json %s  keychain item %s  (%s)"
              % (label, idle, peak, file_size, item_size, result), flush=True)
    finally:
        s.close()


class DevTools:
    """Just enough of a WebSocket client for Runtime.evaluate over the
    DevTools protocol."""

    def __init__(self, port):
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json" % port, timeout=10))
        url = urllib.parse.urlparse([t for t in targets if t.get("type") == "page"][0]["webSocketDebuggerUrl"])
        self.sock = socket.create_connection((url.hostname, url.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (url.path, url.hostname, url.port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        self.next_id = 0

    def _recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise ConnectionError("devtools closed")
            out += chunk
        return out

    def _frame(self):
        b0, b1 = self._recv_exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(self._recv_exact(2), "big")
        elif n == 127:
            n = int.from_bytes(self._recv_exact(8), "big")
        return b0, self._recv_exact(n)

    def evaluate(self, expression):
        self.next_id += 1
        data = json.dumps({"id": self.next_id, "method": "Runtime.evaluate",
                           "params": {"expression": expression, "returnByValue": True}}).encode()
        mask = os.urandom(4)
        head = bytes([0x81]) + (bytes([0x80 | len(data)]) if len(data) < 126
                                else bytes([0x80 | 126]) + len(data).to_bytes(2, "big"))
        self.sock.sendall(head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(data)))
        message = b""
        while True:
            b0, payload = self._frame()
            message += payload
            if not b0 & 0x80:
                continue
            reply = json.loads(message)
            message = b""
            if reply.get("id") == self.next_id:
                return reply.get("result", {}).get("result", {}).get("value")


def installer_run(build, shots, label):
    s = Session()
    try:
        port = random.randint(20000, 60000)
        env = dict(s.env, QTWEBENGINE_REMOTE_DEBUGGING="127.0.0.1:%d" % port,
                   VOLKEN_SYSTEM_APPLICATIONS_DIR=os.path.join(s.tmp, "Applications"))
        program = os.path.join(build, "Volken Installer.app/Contents/MacOS/Volken Installer")
        log = open(os.path.join(s.tmp, "installer.log"), "w")
        installer = start([program], env=env, stdout=log, stderr=subprocess.STDOUT)
        page = None
        end = time.time() + 90
        while page is None and time.time() < end:
            try:
                page = DevTools(port)
                if page.evaluate("typeof window.volkenClaudeResult") != "function":
                    page = None
            except (OSError, IndexError, ValueError, ConnectionError):
                page = None
            if page is None:
                time.sleep(0.5)
        time.sleep(2)
        idle = peak_kb(installer.pid)
        page.evaluate("window.volkenSetState('connect')")
        page.evaluate("document.getElementById('claude-open-button').click()")
        state = wait_for(s.state, 10)
        page.evaluate("document.getElementById('code-field').value = %s; "
                      "document.getElementById('connect-button').click()" % json.dumps("code#%s" % state))
        outcome = wait_for(lambda: page.evaluate(
            "document.body.getAttribute('data-step') === 'done' ? 'connected' : "
            "document.getElementById('code-error').textContent ? "
            "'failed: ' + document.getElementById('code-error').textContent : ''"), 120)
        time.sleep(1)
        s.shot(shots, "installer-%s.png" % label)
        peak = peak_kb(installer.pid)
        file_size, item_size = s.leftovers()
        print("%-7s installer  VmHWM idle %7d kB  after sign-in %7d kB  claude_oauth.json %s  keychain item %s  (%s)"
              % (label, idle, peak, file_size, item_size, outcome), flush=True)
    finally:
        s.close()


def main():
    args = sys.argv[1:]
    shots = None
    if args[:1] == ["--shots"]:
        shots, args = args[1], args[2:]
    builds = args or [os.path.join(ROOT, "build")]
    for build in builds:
        label = os.path.basename(os.path.dirname(os.path.abspath(build))) or build
        print("== %s (%s)" % (label, build), flush=True)
        app_run(build, shots, label)
        installer_run(build, shots, label)


if __name__ == "__main__":
    try:
        main()
    finally:
        stop_all()
