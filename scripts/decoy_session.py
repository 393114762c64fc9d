#!/usr/bin/env python3
"""Runs the test suites inside a decoy user session and fails when a test
touched it.

The decoy is what a signed-in developer has: a HOME and XDG folders with
their files (credentials of the apps, of Claude Code and of Codex, the
support folder, autostart and menu entries, icons, caches), a session bus at
$XDG_RUNTIME_DIR/bus and gnome-keyring on it holding the apps' item (its
token expired, so that a test that reads it would refresh it and write it
back) and Claude Code's (valid). Every test sets up a session of its own
(testsupport::TestHome), so none of this may be reached. Afterwards the
guard fails, naming what happened, when

  - a keyring item is not byte-identical (label, attributes, secret, times),
    or one was added or removed;
  - anything but the guard connected to the decoy bus, and what it called
    there (the Secret Service by method), with the process and the test that
    made each connection;
  - a file under the decoy was created, removed or changed (type, mode,
    size, content).

A connection alone is a fault: a test that reaches the runner's bus has
leaked its environment, whatever it calls there (a tray icon on the user's
panel, a notification, a service the bus starts that writes into HOME).

    decoy_session.py --ctest build --ctest build-fuzz -- -j 4 --timeout 600
    decoy_session.py --run -- COMMAND ARGS...

Without dbus-daemon or gnome-keyring it says so and guards what it can (the
files always). The exit status is the first failing command's, else 1 when
the guard found a fault, else 0.
"""

import argparse
import collections
import functools
import hashlib
import json
import os
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

try:
    import gi

    gi.require_version("Gio", "2.0")
    gi.require_version("GLib", "2.0")
    from gi.repository import Gio, GLib
except (ImportError, ValueError):
    Gio = GLib = None

PREFIX = "decoy session:"
SECRETS = "org.freedesktop.secrets"
SERVICE_PATH = "/org/freedesktop/secrets"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
ITEM_IFACE = "org.freedesktop.Secret.Item"
BUS = "org.freedesktop.DBus"
BUS_PATH = "/org/freedesktop/DBus"
CALL_MS = 5000
KEYRING_PASSWORD = b"decoy-login"
SHOWN = 12  # entries listed per kind of finding


def say(*lines):
    for line in lines:
        print(f"{PREFIX} {line}", flush=True)


def iso(t):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))


# ---- the decoy's folders and files -------------------------------------------


class Decoy:
    def __init__(self, root):
        self.root = root
        self.home = os.path.join(root, "home")
        self.runtime = os.path.join(root, "run")
        self.env = {
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local/share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local/state"),
            "XDG_RUNTIME_DIR": self.runtime,
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.runtime, "bus"),
            "GNOME_KEYRING_CONTROL": os.path.join(self.runtime, "keyring"),
        }
        os.makedirs(self.runtime, mode=0o700)
        os.chmod(self.runtime, 0o700)
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            os.makedirs(self.env[name], exist_ok=True)
        self.plant()

    def put(self, rel, text, mode=0o644):
        path = os.path.join(self.home, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)

    def plant(self):
        now = int(time.time())
        support = "Library/Application Support/VOLKEN"
        expired = claude_record("file-expired", now - 86400)
        self.put(f"{support}/claude_oauth.json", expired, 0o600)
        self.put(f"{support}/status.json", json.dumps({
            "mode": "oauth", "transport": "bluetooth", "anthropic_signed_in": True, "codex_signed_in": True,
            "last_poll": iso(now - 60), "connected": False}) + "\n")
        self.put(f"{support}/transport.json", '{"transport":"bluetooth"}\n')
        self.put(f"{support}/preferred-unit", "VOLKEN-4F2A\n")
        self.put(f"{support}/ota-result", '{"ok":true,"version":"1.4.0"}\n')
        self.put(".claude/.credentials.json", json.dumps({"claudeAiOauth": json.loads(
            claude_record("code-file-expired", now - 3600, code=True))}), 0o600)
        self.put(".claude/settings.json", '{"theme":"dark"}\n')
        self.put(".codex/auth.json", json.dumps({
            "OPENAI_API_KEY": None,
            "tokens": {"id_token": "decoy.id.token", "access_token": "decoy-codex-access",
                       "refresh_token": "decoy-codex-refresh", "account_id": "decoy-account"},
            "last_refresh": iso(now - 7200)}, indent=2) + "\n", 0o600)
        self.put(".config/zentrakeep/ble-address", "AA:BB:CC:DD:EE:01\n")
        self.put(".config/zentrakeep/snapshot-cache.json", '{"version":1,"claude":null,"codex":null}\n')
        self.put(".config/VOLKEN/VOLKEN.conf", "[General]\nloginItem.userDisabled=false\n")
        self.put(".config/autostart/VOLKEN.desktop",
                 "[Desktop Entry]\nType=Application\nName=VOLKEN\nExec=/opt/VOLKEN.app/Contents/MacOS/VOLKEN\n")
        self.put(".local/share/applications/dev.volken.VOLKEN.desktop",
                 "[Desktop Entry]\nType=Application\nName=VOLKEN\nExec=/opt/VOLKEN.app/Contents/MacOS/VOLKEN\n"
                 "Icon=/opt/VOLKEN.app/Contents/Resources/VOLKEN.svg\n")
        # An older icon than the app's: a test that installs the icon here shows.
        self.put(".local/share/icons/hicolor/symbolic/apps/volken-symbolic.svg",
                 '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"/>\n')
        self.put(".local/state/VOLKEN/last-run", iso(now - 300) + "\n")
        self.put(".cache/VOLKEN/qtshadercache/index", "decoy cache\n")
        self.put("Library/Logs/VOLKEN/zentrakeep.log", "decoy log line\n")
        self.put(".bashrc", "# decoy\n")
        os.symlink(".config/VOLKEN/VOLKEN.conf", os.path.join(self.home, ".volken.conf"))

    def show(self, rel):
        """A path as the developer would name it."""
        if rel == "home" or rel.startswith("home/"):
            return "~" + rel[4:]
        if rel == "run" or rel.startswith("run/"):
            return "$XDG_RUNTIME_DIR" + rel[3:]
        return os.path.join(self.root, rel)


def claude_record(tag, expires_at, code=False):
    """A credential as the apps save it (compact, keys sorted as Qt writes
    them) or, with `code`, as Claude Code keeps it inside "claudeAiOauth"."""
    if code:
        return json.dumps({"accessToken": f"sk-ant-oat01-decoy-{tag}", "refreshToken": f"sk-ant-ort01-decoy-{tag}",
                           "expiresAt": expires_at * 1000, "scopes": ["user:inference", "user:profile"],
                           "subscriptionType": "pro"}, separators=(",", ":"))
    return json.dumps({"accessToken": f"sk-ant-oat01-decoy-{tag}", "expiresAt": iso(expires_at),
                       "refreshToken": f"sk-ant-ort01-decoy-{tag}", "scopes": ["user:inference", "user:profile"],
                       "tokenType": "Bearer"}, separators=(",", ":"))


def snapshot(root):
    """Every entry under `root`: type, mode, size, and the content's hash
    (regular files) or target (links). Nothing is followed or blocked on."""
    out = {}
    stack = [""]
    while stack:
        rel = stack.pop()
        try:
            entries = list(os.scandir(os.path.join(root, rel)))
        except OSError:
            continue
        for e in entries:
            r = os.path.join(rel, e.name)
            try:
                st = os.lstat(e.path)
            except OSError:
                continue
            kind = stat.S_IFMT(st.st_mode)
            info = {"type": kind, "mode": stat.S_IMODE(st.st_mode), "size": st.st_size}
            if stat.S_ISREG(st.st_mode):
                info["sha256"] = file_hash(e.path)
            elif stat.S_ISLNK(st.st_mode):
                info["target"] = os.readlink(e.path)
                info["size"] = 0
            elif stat.S_ISDIR(st.st_mode):
                info["size"] = 0
                stack.append(r)
            out[r] = info
    return out


def file_hash(path):
    h = hashlib.sha256()
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as e:
        return f"unreadable: {e.strerror}"
    with os.fdopen(fd, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


KINDS = {stat.S_IFREG: "file", stat.S_IFDIR: "folder", stat.S_IFLNK: "link", stat.S_IFSOCK: "socket",
         stat.S_IFIFO: "FIFO", stat.S_IFCHR: "device", stat.S_IFBLK: "device"}


def file_faults(decoy, before, after):
    lines = []
    created = sorted(set(after) - set(before))
    removed = sorted(set(before) - set(after))
    changed = []
    for rel in sorted(set(before) & set(after)):
        a, b = before[rel], after[rel]
        what = [k for k in ("type", "mode", "size", "sha256", "target") if a.get(k) != b.get(k)]
        if what:
            changed.append((rel, what, a, b))
    # A created folder's entries are listed under it, not one by one.
    created_top = [r for r in created if os.path.dirname(r) not in created]
    for rel in created_top[:SHOWN]:
        inside = sum(1 for r in created if r.startswith(rel + "/"))
        kind = KINDS.get(after[rel]["type"], "entry")
        lines.append(f"created {kind} {decoy.show(rel)}" + (f" ({inside} entries inside)" if inside else ""))
    for rel in removed[:SHOWN]:
        lines.append(f"removed {KINDS.get(before[rel]['type'], 'entry')} {decoy.show(rel)}")
    for rel, what, a, b in changed[:SHOWN]:
        detail = []
        if "type" in what:
            detail.append(f"{KINDS.get(a['type'], '?')} -> {KINDS.get(b['type'], '?')}")
        if "mode" in what:
            detail.append(f"mode {a['mode']:o} -> {b['mode']:o}")
        if "size" in what:
            detail.append(f"size {a['size']} -> {b['size']}")
        if "sha256" in what and "size" not in what:
            detail.append("content")
        if "target" in what:
            detail.append(f"target {a.get('target')} -> {b.get('target')}")
        lines.append(f"changed {decoy.show(rel)}: {', '.join(detail)}")
    summary = (len(created_top), len(created), len(removed), len(changed))
    for kind, shown, total in (("created", len(created_top[:SHOWN]), len(created_top)),
                               ("removed", min(len(removed), SHOWN), len(removed)),
                               ("changed", min(len(changed), SHOWN), len(changed))):
        if total > shown:
            lines.append(f"... and {total - shown} more {kind}")
    return summary, lines


# ---- the bus and the keyring ------------------------------------------------


def connect(address):
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    return Gio.DBusConnection.new_for_address_sync(address, flags, None, None)


def call(conn, dest, path, iface, member, params=None, timeout=CALL_MS):
    return conn.call_sync(dest, path, iface, member, params, None, Gio.DBusCallFlags.NO_AUTO_START, timeout,
                          None).unpack()


def get_property(conn, path, iface, name):
    return call(conn, SECRETS, path, "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", (iface, name)))[0]


class Session:
    """dbus-daemon on $XDG_RUNTIME_DIR/bus and, when there, gnome-keyring on
    it, unlocked. Both in process groups of their own."""

    def __init__(self, decoy):
        self.decoy = decoy
        self.procs = []
        self.address = decoy.env["DBUS_SESSION_BUS_ADDRESS"]
        self.bus = None
        self.keyring_name = None
        self.problem = None
        self.env = dict(os.environ, **decoy.env)
        if Gio is None:
            self.problem = "python3-gi (Gio) not found: no decoy bus, no keyring; only the decoy's files are guarded"
            return
        if shutil.which("dbus-daemon") is None:
            self.problem = "dbus-daemon not found: no decoy bus, no keyring; only the decoy's files are guarded"
            return
        bus = self.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + self.address,
                          "--print-address=1"], stdout=subprocess.PIPE)
        if not bus.stdout.readline():
            self.problem = "dbus-daemon did not start: no decoy bus, no keyring; only the decoy's files are guarded"
            return
        self.bus = connect(self.address)
        if shutil.which("gnome-keyring-daemon") is None:
            self.problem = "gnome-keyring-daemon not found: the decoy bus has no keyring (calls to it still count)"
            return
        keyring = self.start(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        keyring.stdin.write(KEYRING_PASSWORD)  # the login keyring's password, read to its end
        keyring.stdin.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                self.keyring_name = call(self.bus, BUS, BUS_PATH, BUS, "GetNameOwner", GLib.Variant("(s)", (SECRETS,)))[0]
                break
            except GLib.Error:
                time.sleep(0.05)
        if self.keyring_name is None:
            self.problem = "gnome-keyring did not take its name on the decoy bus: no keyring items to guard"

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, env=self.env, stderr=subprocess.DEVNULL, start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def seed(self):
        """The apps' item (expired) and Claude Code's (valid), each stored as
        its owner stores it: libsecret with the apps' schema, label the
        service name; Claude Code's as `secret-tool store` does."""
        now = int(time.time())
        session = call(self.bus, SECRETS, SERVICE_PATH, SERVICE_IFACE, "OpenSession",
                       GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))))[1]
        collection = call(self.bus, SECRETS, SERVICE_PATH, SERVICE_IFACE, "ReadAlias", GLib.Variant("(s)", ("default",)))[0]
        user = pwd.getpwuid(os.getuid()).pw_name
        for label, attributes, secret in (
                ("VOLKEN Claude OAuth",
                 {"service": "VOLKEN Claude OAuth", "account": "default", "xdg:schema": "dev.volken.Credential"},
                 claude_record("keychain-expired", now - 3600)),
                ("Claude Code-credentials",
                 # gnome-keyring gives an item stored without a schema this one
                 # the next time it saves the keyring: as a user's item is.
                 {"service": "Claude Code-credentials", "account": user,
                  "xdg:schema": "org.freedesktop.Secret.Generic"},
                 json.dumps({"claudeAiOauth": json.loads(claude_record("code-keychain-valid", now + 7 * 86400,
                                                                       code=True))}, separators=(",", ":")))):
            props = {ITEM_IFACE + ".Label": GLib.Variant("s", label),
                     ITEM_IFACE + ".Attributes": GLib.Variant("a{ss}", attributes)}
            call(self.bus, SECRETS, collection, "org.freedesktop.Secret.Collection", "CreateItem",
                 GLib.Variant("(a{sv}(oayays)b)", (props, (session, b"", secret.encode(), "text/plain"), True)))
        call(self.bus, SECRETS, session, "org.freedesktop.Secret.Session", "Close")

    def items(self):
        """Every item of every collection: label, attributes, times and the
        secret's bytes."""
        session = call(self.bus, SECRETS, SERVICE_PATH, SERVICE_IFACE, "OpenSession",
                       GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))))[1]
        out = {}
        for collection in get_property(self.bus, SERVICE_PATH, SERVICE_IFACE, "Collections"):
            paths = get_property(self.bus, collection, "org.freedesktop.Secret.Collection", "Items")
            secrets = call(self.bus, SECRETS, SERVICE_PATH, SERVICE_IFACE, "GetSecrets",
                           GLib.Variant("(aoo)", (paths, session)))[0] if paths else {}
            for path in paths:
                props = call(self.bus, SECRETS, path, "org.freedesktop.DBus.Properties", "GetAll",
                             GLib.Variant("(s)", (ITEM_IFACE,)))[0]
                s = secrets.get(path)
                out[path] = {"label": props.get("Label"), "attributes": dict(props.get("Attributes", {})),
                             "created": props.get("Created"), "modified": props.get("Modified"),
                             "secret": bytes(s[2]) if s else None, "content type": s[3] if s else None}
        call(self.bus, SECRETS, session, "org.freedesktop.Secret.Session", "Close")
        return out

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                # What the bus started for a caller is in its group too.
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            p.wait()
            for stream in (p.stdin, p.stdout):
                if stream:
                    stream.close()


def item_faults(before, after):
    lines = []
    for path in sorted(set(before) - set(after)):
        lines.append(f'item "{before[path]["label"]}" removed ({path})')
    for path in sorted(set(after) - set(before)):
        a = after[path]
        lines.append(f'item "{a["label"]}" added ({path}, attributes {a["attributes"]})')
    for path in sorted(set(before) & set(after)):
        a, b = before[path], after[path]
        what = [k for k in a if a[k] != b[k]]
        if what:
            lines.append(f'item "{a["label"]}" changed: {", ".join(what)} ({path})')
        if "attributes" in what:
            names = sorted(set(a["attributes"]) | set(b["attributes"]))
            lines += [f'  attribute {n}: {a["attributes"].get(n)!r} -> {b["attributes"].get(n)!r}'
                      for n in names if a["attributes"].get(n) != b["attributes"].get(n)]
        if "secret" in what:
            lines.append(f'  secret: {len(a["secret"] or b"")} bytes -> {(b["secret"] or b"")[:120]!r}')
    return lines


# ---- who used the bus -------------------------------------------------------


def process_chain(pid):
    """(pid, argv) from the process up to PID 1; a process that is leaving
    has no command line left, only its name."""
    chain = []
    while pid > 1 and len(chain) < 64:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            with open(f"/proc/{pid}/stat", "rb") as f:
                head, _, tail = f.read().rpartition(b")")
            ppid = int(tail.split()[1])
            if not argv:
                argv = ["[" + head.partition(b"(")[2].decode(errors="replace") + "]"]
        except (OSError, ValueError, IndexError):
            break
        chain.append((pid, argv))
        pid = ppid
    return chain


class Monitor:
    """Every message on the decoy bus from the moment it starts, through a
    monitor connection (org.freedesktop.DBus.Monitoring). Each new connection
    is asked for its process at once, while it still runs."""

    def __init__(self, session, runners):
        self.session = session
        self.runners = runners  # pid of a command the guard started -> its folder of tests
        self.lock = threading.Lock()
        self.calls = collections.Counter()  # (sender, destination, interface, member)
        self.peers = {}  # unique name -> pid and process chain, in order of arrival
        self.asked = {}  # serial of a question to the bus -> the connection it is about
        # The questions go out from the monitor's own thread the moment a
        # connection arrives, and their answers are taken there too: a short
        # client is still there to be asked.
        self.query = connect(session.address)
        self.query_filter = self.query.add_filter(self.on_answer)
        self.conn = connect(session.address)
        self.own = self.conn.get_unique_name()
        self.ignored = {self.own, self.query.get_unique_name(), session.bus.get_unique_name(), session.keyring_name}
        self.marker = None  # serial of the guard's last call: all before it has been seen
        self.drained = threading.Event()
        self.filter_id = self.conn.add_filter(self.on_message)
        call(self.conn, BUS, BUS_PATH, "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
             GLib.Variant("(asu)", ([], 0)))

    def on_message(self, conn, message, incoming):
        if not incoming or message.get_destination() == self.own:
            return message
        sender = message.get_sender()
        kind = message.get_message_type()
        with self.lock:
            if kind == Gio.DBusMessageType.SIGNAL and message.get_member() == "NameOwnerChanged" and sender == BUS:
                name, old, new = message.get_body().unpack()
                if name.startswith(":") and not old and new == name and name not in self.ignored:
                    self.peers[name] = {"pid": None, "chain": []}
                    ask = Gio.DBusMessage.new_method_call(BUS, BUS_PATH, BUS, "GetConnectionUnixProcessID")
                    ask.set_body(GLib.Variant("(s)", (name,)))
                    try:
                        ok, serial = self.query.send_message(ask, Gio.DBusSendMessageFlags.NONE)
                        self.asked[serial] = name
                    except GLib.Error:
                        pass
            elif kind == Gio.DBusMessageType.METHOD_CALL and sender == self.query.get_unique_name():
                if message.get_serial() == self.marker:
                    self.drained.set()
            elif kind == Gio.DBusMessageType.METHOD_CALL and sender not in self.ignored:
                self.calls[(sender, message.get_destination(), message.get_interface(), message.get_member())] += 1
        return None

    def on_answer(self, conn, message, incoming):
        kind = message.get_message_type()
        if not incoming or kind not in (Gio.DBusMessageType.METHOD_RETURN, Gio.DBusMessageType.ERROR):
            return message
        with self.lock:
            name = self.asked.pop(message.get_reply_serial(), None)
            if name is None:
                return message
            if kind == Gio.DBusMessageType.METHOD_RETURN:  # else it left before the question arrived
                pid = message.get_body().unpack()[0]
                self.peers[name].update(pid=pid, chain=process_chain(pid))
        return None

    def stop(self):
        # The bus copies each message to the monitor in the order it handles
        # them: once a call made now comes through, all earlier ones have.
        with self.lock:
            ask = Gio.DBusMessage.new_method_call(BUS, BUS_PATH, BUS, "GetId")
            ok, self.marker = self.query.send_message(ask, Gio.DBusSendMessageFlags.NONE)
        if not self.drained.wait(30):
            say("the bus monitor fell behind: calls made last may be missing")
        self.conn.remove_filter(self.filter_id)
        self.conn.close_sync(None)
        self.query.flush_sync(None)
        deadline = time.monotonic() + 2
        while self.asked and time.monotonic() < deadline:
            time.sleep(0.01)
        self.query.remove_filter(self.query_filter)
        self.query.close_sync(None)

    def is_secret_service(self, destination, interface):
        return destination in (SECRETS, self.session.keyring_name) or (interface or "").startswith("org.freedesktop.Secret.")

    def test_of(self, chain):
        """The test a process belongs to: the child of a command the guard
        ran, named from that command's list of tests."""
        for i, (pid, argv) in enumerate(chain):
            if pid in self.runners:
                return "the command itself: " + " ".join(argv)
            parent = chain[i + 1][0] if i + 1 < len(chain) else None
            if parent in self.runners:
                names = ctest_tests(self.runners[parent], tuple(sorted(self.session.env.items())))
                return names.get(tuple(argv)) or " ".join(argv)
        if len(chain) > 1 and os.path.basename(chain[1][1][0]) == "dbus-daemon":
            return "started by the decoy bus"
        return "no test: " + " <- ".join(f"{os.path.basename(a[0])}[{p}]" for p, a in chain[:4])

    def report(self):
        with self.lock:
            calls = dict(self.calls)
            peers = {n: dict(p) for n, p in self.peers.items()}
            order = list(self.peers)
        secret = collections.Counter()
        other = collections.Counter()
        by_sender = collections.defaultdict(collections.Counter)
        for (sender, dest, iface, member), n in calls.items():
            key = f"{iface}.{member}" if iface else member
            if self.is_secret_service(dest, iface):
                secret[key] += n
                by_sender[sender][key] += n
            else:
                other[f"{dest} {key}"] += n
        lines = []
        if secret:
            lines.append(f"{sum(secret.values())} Secret Service calls reached the decoy bus:")
            lines += [f"  {n:6d} {key}" for key, n in secret.most_common()]
        if order:
            lines.append(f"{len(order)} connections to the decoy bus"
                         + (f", {sum(other.values())} other calls ({', '.join(f'{k} {n}' for k, n in other.most_common(4))})"
                            if other else ""))
            tests = collections.OrderedDict()
            for name in order:
                p = peers.get(name, {})
                test = self.test_of(p.get("chain", [])) if p.get("chain") else "unknown (the connection left before it could be asked)"
                t = tests.setdefault(test, {"connections": 0, "programs": collections.Counter(), "secret": collections.Counter()})
                t["connections"] += 1
                if p.get("chain"):
                    t["programs"][os.path.basename(p["chain"][0][1][0]) if p["chain"][0][1] else "?"] += 1
                t["secret"].update(by_sender.get(name, {}))
            lines.append("by test (connections, programs, Secret Service calls):")
            shown = sorted(tests.items(), key=lambda kv: -sum(kv[1]["secret"].values()) * 1000 - kv[1]["connections"])
            for test, t in shown[:3 * SHOWN]:
                progs = ", ".join(f"{p} x{n}" if n > 1 else p for p, n in t["programs"].most_common(3))
                calls_text = ", ".join(f"{k.rsplit('.', 1)[-1]} {n}" for k, n in t["secret"].most_common())
                lines.append(f"  {test}: {t['connections']} ({progs or '?'})" + (f"; {calls_text}" if calls_text else ""))
            if len(shown) > 3 * SHOWN:
                lines.append(f"  ... and {len(shown) - 3 * SHOWN} more tests")
        return bool(secret) or bool(order), lines


@functools.cache
def ctest_tests(folder, env):
    """argv -> test name, from the folder's test list (asked only when a
    connection is to be named, once the checks are done)."""
    if folder is None:
        return {}
    try:
        out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=folder, env=dict(env), capture_output=True,
                             timeout=300, check=True).stdout
        return {tuple(t["command"]): t["name"] for t in json.loads(out).get("tests", []) if t.get("command")}
    except (OSError, subprocess.SubprocessError, ValueError):
        return {}


# ---- the run ----------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--ctest", action="append", default=[], metavar="DIR", help="run ctest in DIR (repeatable)")
    ap.add_argument("--run", action="store_true", help="run the command after -- instead of ctest")
    ap.add_argument("--keep", action="store_true", help="leave the decoy's folder in place")
    ap.add_argument("args", nargs="*", help="ctest arguments (or the command, with --run)")
    opts = ap.parse_args()
    if opts.run == bool(opts.ctest) or (opts.run and not opts.args):
        ap.error("give --ctest DIR (one or more) or --run -- COMMAND")
    commands = [(["ctest"] + opts.args, d) for d in opts.ctest] if opts.ctest else [(opts.args, None)]

    # Ended from outside (a CI time-out, a killed test command): the bus and
    # the keyring are in groups of their own and go only through `finally`.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    started = time.monotonic()
    root = tempfile.mkdtemp(prefix="volken-decoy-")
    decoy = Decoy(root)
    session = Session(decoy)
    monitor = None
    faults = []
    statuses = []
    try:
        if session.problem:
            say(session.problem + "; the suite runs all the same")
        if session.keyring_name:
            session.seed()
            items_before = session.items()
        files_before = snapshot(root)
        runners = {}
        if session.bus:
            monitor = Monitor(session, runners)
        set_up = time.monotonic() - started
        say(f"HOME={decoy.home} with {len(files_before)} entries"
            + (f", {len(items_before)} keyring items on {session.address}" if session.keyring_name else "")
            + f" (set up in {set_up:.1f} s)")
        env = dict(os.environ, **decoy.env)
        for argv, folder in commands:
            try:
                p = subprocess.Popen(argv, cwd=folder, env=env)
            except OSError as e:
                say(f"cannot run {argv[0]}: {e.strerror}")
                statuses.append(127)
                continue
            runners[p.pid] = folder
            try:
                statuses.append(p.wait())
            except BaseException:  # Ctrl-C or SIGTERM: the command ends first
                if p.poll() is None:
                    p.terminate()
                p.wait()
                raise

        checking = time.monotonic()
        if monitor:
            monitor.stop()
        if session.keyring_name:
            faults += [("keyring: " + line) for line in item_faults(items_before, session.items())]
        summary, file_lines = file_faults(decoy, files_before, snapshot(root))
        if monitor:
            found, lines = monitor.report()
            if found:
                faults = lines + faults
        if file_lines:
            created_top, created, removed, changed = summary
            faults.append(f"files under the decoy: {created} created, {removed} removed, {changed} changed")
            faults += ["  " + line for line in file_lines]
        checked = time.monotonic() - checking
    finally:
        session.stop()
        if not opts.keep:
            shutil.rmtree(root, ignore_errors=True)

    if faults:
        say(f"FAIL: the tests reached the decoy session (checked in {checked:.1f} s)")
        say(*faults)
        if opts.keep:
            say(f"the decoy is kept in {root}")
    else:
        say("pass: " + ", ".join(filter(None, [
            "every keyring item byte-identical" if session.keyring_name else None,
            "no connection to the decoy bus, no Secret Service call" if session.bus else None,
            "no file changed"])) + f" (checked in {checked:.1f} s)")
    failed = [s for s in statuses if s != 0]
    if failed:
        return failed[0] if 0 < failed[0] < 256 else 1
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
