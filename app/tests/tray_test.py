#!/usr/bin/python3
"""The real VOLKEN under Xvfb with a StatusNotifierWatcher on a private
session bus: the tray item registers with an icon that reads on dark and
light panels, the menu it exports over D-Bus follows status.json (within 3 s
of a change), and Activate (a left click) opens the menu. Quitting with
SIGTERM stops the engine.

Everything runs in a user session of the test's own (tests/support/
test_home.py): the bus, the tray host, the app and the engine it starts all
get its HOME and XDG folders, and the icon the app installs for the panel is
looked for in its XDG_DATA_HOME.

With --real-engine it is the end-to-end run instead: the bundle's own
engine, started by the app, polls local fakes of the usage endpoints (no
Bluetooth, so it delivers on standard output), writes status.json, and the
exported menu shows the fakes' percentages.

Usage: tray_test.py <VOLKEN.app> <fakes dir> [--real-engine]
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dbus

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/support"))
from test_home import TestHome  # noqa: E402

BUNDLE, FAKES = sys.argv[1], sys.argv[2]
REAL_ENGINE = "--real-engine" in sys.argv[3:]
failures = []
procs = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def start(argv, env=None, **kw):
    p = subprocess.Popen(argv, env=env, **kw)
    procs.append(p)
    return p


def read_line(pipe, timeout):
    """The next line of a pipe within `timeout` seconds, or None."""
    import select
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


def start_xvfb(env):
    """Xvfb on a free display number; the number, or None."""
    import random
    for _ in range(20):
        n = random.randint(200, 4000)
        if os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n):
            continue
        p = start(["Xvfb", ":%d" % n, "-screen", "0", "1024x768x24", "-nolisten", "tcp"], env=env,
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.time() + 20
        while time.time() < end and p.poll() is None:
            if os.path.exists("/tmp/.X11-unix/X%d" % n):
                return str(n)
            time.sleep(0.05)
        if p.poll() is None:
            p.terminate()
            p.wait()
    return None


def real_engine_peers(tmp, home, env):
    """Local fakes of the usage endpoints, credentials and a `pgrep` that
    finds Claude and Codex running; the environment the app passes on (no
    BlueZ on the home's system bus: the engine delivers on standard
    output)."""
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir)
    with open(os.path.join(bindir, "pgrep"), "w") as f:
        f.write("#!/bin/sh\necho 4242\n")
    os.chmod(os.path.join(bindir, "pgrep"), 0o755)
    os.makedirs(os.path.join(home, ".codex"))
    with open(os.path.join(home, ".codex/auth.json"), "w") as f:
        json.dump({"tokens": {"access_token": "c"}}, f)
    os.makedirs(os.path.join(home, ".claude"))
    with open(os.path.join(home, ".claude/.credentials.json"), "w") as f:
        json.dump({"claudeAiOauth": {"accessToken": "a", "refreshToken": "r", "expiresAt": 4102444800000}}, f)
    routes = os.path.join(tmp, "routes.json")
    with open(routes, "w") as f:
        json.dump({"routes": [
            {"path": "/api/oauth/usage", "json": {
                "five_hour": {"utilization": 42, "resets_at": "2099-01-01T00:00:00Z"},
                "seven_day": {"utilization": 17, "resets_at": "2099-01-02T00:00:00Z"}}},
            {"path": "/backend-api/wham/usage", "json": {"rate_limit": {
                "primary_window": {"used_percent": 7, "limit_window_seconds": 18000},
                "secondary_window": {"used_percent": 23, "limit_window_seconds": 604800}}}}]}, f)
    fake = start(["/usr/bin/python3", os.path.join(FAKES, "http_fake.py"), "--routes", routes,
                  "--log", os.path.join(tmp, "requests.log")], env=env, stdout=subprocess.PIPE)
    line = read_line(fake.stdout, 10) or ""
    url = "http://127.0.0.1:" + line.split()[-1] if line.startswith("PORT ") else "http://127.0.0.1:9"
    return {"PATH": bindir + ":/usr/bin:/bin", "VOLKEN_ANTHROPIC_API_URL": url, "VOLKEN_CHATGPT_URL": url,
            "VOLKEN_CLAUDE_PLATFORM_URL": url}


def end_to_end(bus, service, menu_path, support, app):
    status_path = os.path.join(support, "status.json")
    end = time.time() + 60
    while time.time() < end and not os.path.exists(status_path):
        time.sleep(0.2)
    check(os.path.exists(status_path), "the engine wrote status.json")
    labels = []
    while time.time() < end:
        labels = [label for label, _, _ in menu_items(bus, service, menu_path)]
        if "   Session 42%      Week 17%" in labels and "   Session 7%      Week 23%" in labels:
            break
        time.sleep(0.2)
    check("   Session 42%      Week 17%" in labels, "Claude line from the engine: %s" % labels[:6])
    check("   Session 7%      Week 23%" in labels, "Codex line from the engine: %s" % labels[8:12])
    check(any(label.startswith("Updated ") for label in labels), "data age shown")
    app.send_signal(signal.SIGTERM)
    try:
        app.wait(10)
    except subprocess.TimeoutExpired:
        pass
    check(app.returncode == 0, "app quit cleanly (%s)" % app.returncode)


def status(claude_s, connected=True):
    payload = {"s": claude_s, "sr": 90, "w": 7, "wr": 2880, "st": "allowed", "ok": True,
               "op": 0, "opr": 0, "opok": False, "son": 0, "sonr": 0, "sonok": False,
               "cd": 0, "cdr": 0, "cdok": False, "x": 0, "xb": "", "xs": "", "xon": False,
               "cs": 12, "csr": 45, "cw": 30, "cwr": 1500, "cst": "allowed", "cok": True,
               "cx": 0, "cxb": "", "cxs": "", "cxon": False}
    return {"version": "0.4.3", "last_poll_unix": int(time.time()), "ble_connected": connected,
            "anthropic_signed_in": True, "codex_signed_in": True, "anthropic_error": "",
            "codex_error": "", "ble_error": "", "mode": "bluetooth", "payload": payload}


# Panel colours: black, GNOME's and Adwaita's dark bars, a mid grey, Adwaita's
# light bar, white.
PANELS = [("black", (0, 0, 0)), ("dark", (0x30, 0x30, 0x30)), ("grey", (0x80, 0x80, 0x80)),
          ("light", (0xf6, 0xf5, 0xf4)), ("white", (0xff, 0xff, 0xff))]


def luminance(rgb):
    def lin(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = rgb
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b)


def readable_pixels(argb, panel):
    """Pixels of an ARGB32 (network order, premultiplied) pixmap that, laid
    over `panel`, contrast with it at 3:1 or more."""
    lp = luminance(panel)
    count = 0
    for i in range(0, len(argb), 4):
        a, r, g, b = argb[i], argb[i + 1], argb[i + 2], argb[i + 3]
        if a == 0:
            continue
        # Premultiplied: colour + panel * (1 - alpha).
        out = tuple(min(255, c + p * (255 - a) // 255) for c, p in zip((r, g, b), panel))
        lo, hi = sorted((lp, luminance(out)))
        if (hi + 0.05) / (lo + 0.05) >= 3.0:
            count += 1
    return count


def visible_windows(pid, display_env):
    """The mapped X windows of process `pid` (xdotool), or None on error."""
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=display_env,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return [w for w in r.stdout.decode().split()] if r.returncode in (0, 1) else None


def menu_items(bus, service, path):
    obj = bus.get_object(service, path)
    _, layout = obj.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface="com.canonical.dbusmenu")
    items = []
    for child in layout[2]:
        props = child[1]
        if props.get("type") == "separator":
            items.append(("---", False, None))
        else:
            items.append((str(props.get("label", "")), bool(props.get("enabled", True)),
                          int(props["toggle-state"]) if "toggle-state" in props else None))
    return items


def main(tmp):
    session = TestHome(tmp)
    home = session.home
    support = session.support

    # The bundle with a stand-in engine that records SIGTERM.
    bundle = os.path.join(tmp, "VOLKEN.app")
    shutil.copytree(BUNDLE, bundle, symlinks=True)
    helper = os.path.join(bundle, "Contents/Helpers/zentrakeep")
    marker = os.path.join(tmp, "engine-events")
    extra_env = {}
    if REAL_ENGINE:
        extra_env = real_engine_peers(tmp, home, session.env())
    else:
        with open(helper, "w") as f:
            f.write("#!/bin/sh\necho start >> '%s'\ntrap 'echo TERM >> \"%s\"; exit 0' TERM\n"
                    "while kill -0 $PPID 2>/dev/null; do sleep 0.1; done\n" % (marker, marker))
        os.chmod(helper, 0o755)
        with open(os.path.join(support, "status.json"), "w") as f:
            json.dump(status(42), f)

    display = start_xvfb(session.env())
    if not check(display is not None, "Xvfb running"):
        return

    # The bus hands its own environment to what it starts on demand (a
    # keyring, say): the session's, not the runner's.
    bus_proc = start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=session.env(),
                     stdout=subprocess.PIPE)
    address = read_line(bus_proc.stdout, 10)
    if not check(address is not None, "private session bus running"):
        return
    session.use_session_bus(address)
    env = session.env(DISPLAY=":" + display, QT_QPA_PLATFORM="xcb", VOLKEN_UPDATE_URL="http://127.0.0.1:9",
                      **extra_env)
    host = start(["/usr/bin/python3", os.path.join(FAKES, "sni_host.py")], env=env, stdout=subprocess.PIPE)
    check(read_line(host.stdout, 10) == "READY", "watcher ready")

    app_log = open(os.path.join(tmp, "app.log"), "w")
    app = start([os.path.join(bundle, "Contents/MacOS/VOLKEN")], env=env, stdout=app_log, stderr=subprocess.STDOUT)
    line = read_line(host.stdout, 40)
    if not check(line is not None and line.startswith("ITEM "),
                 "tray item registered (%r, app exit %r)" % (line, app.poll())):
        return
    service = line[5:]
    bus = dbus.bus.BusConnection(address)
    item = bus.get_object(service, "/StatusNotifierItem")
    props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties")
    sizes = sorted((int(w), int(h)) for w, h, _ in props["IconPixmap"])
    check(sizes == [(18, 18), (36, 36)], "icon pixmaps 18 and 36 (%s)" % sizes)
    for w, h, data in props["IconPixmap"]:
        alphas = bytes(data)[0::4]  # ARGB32 in network byte order
        inked = sum(1 for a in alphas if a > 128)
        check(0 < inked < w * h * 4 // 5, "icon %dx%d is drawn, not blank or filled (%d inked)" % (w, h, inked))
        # Composited on each panel, a good part of the glyph stands out from
        # it (WCAG's 3:1 for graphics): dark and light panels alike.
        for name, panel in PANELS:
            seen = readable_pixels(bytes(data), panel)
            check(seen >= w * h // 8, "icon %dx%d reads on a %s panel (%d of %d pixels at 3:1)"
                  % (w, h, name, seen, w * h))
    check(str(props["IconName"]) == "volken-symbolic", "symbolic icon name %r" % str(props["IconName"]))
    svg_path = os.path.join(session.data_home, "icons/hicolor/symbolic/apps/volken-symbolic.svg")
    svg = open(svg_path).read() if os.path.isfile(svg_path) else ""
    check(svg.startswith("<svg") and 'fill="#bebebe"' in svg and " d=\"M" in svg,
          "symbolic icon installed for the panel to load (%d bytes)" % len(svg))

    menu_path = str(props["Menu"])
    if REAL_ENGINE:
        end_to_end(bus, service, menu_path, support, app)
        return
    deadline = time.time() + 5
    items = []
    while time.time() < deadline:
        items = menu_items(bus, service, menu_path)
        if any(label.startswith("   Session") for label, _, _ in items):
            break
        time.sleep(0.1)
    labels = [label for label, _, _ in items]
    check(labels[:12] == ["VOLKEN", "●  Connected over Bluetooth", "---", "Claude",
                          "   Session 42%      Week 7%", "   Resets in: session 1h30m · week 2d",
                          "Reconnect Claude...", "---", "Codex", "   Session 12%      Week 30%",
                          "   Resets in: session 45m · week 1d1h", "---"], "menu from status.json: %s" % labels[:12])
    check(labels[-1] == "Quit VOLKEN" and "Confirmation Sounds" in labels and "Open at Login" in labels,
          "actions present")
    enabled = {label: en for label, en, _ in items}
    check(not enabled.get("Claude", True) and enabled.get("Quit VOLKEN", False), "info rows disabled, actions enabled")
    toggles = {label: t for label, _, t in items}
    check(toggles.get("Confirmation Sounds") == 1, "sounds checked by default")
    tooltip = props["ToolTip"]
    check("Connected to your VOLKEN unit" in [str(tooltip[2]), str(tooltip[3])], "tooltip %r" % (tooltip[2],))

    # A new status: the exported menu follows within 3 s.
    with open(os.path.join(support, "status.json.tmp"), "w") as f:
        json.dump(status(77, connected=False), f)
    os.rename(os.path.join(support, "status.json.tmp"), os.path.join(support, "status.json"))
    t0 = time.time()
    changed = None
    while time.time() - t0 < 4:
        labels = [label for label, _, _ in menu_items(bus, service, menu_path)]
        if "   Session 77%      Week 7%" in labels and "○  Searching for your unit…" in labels:
            changed = time.time() - t0
            break
        time.sleep(0.05)
    check(changed is not None and changed <= 3.0, "menu changed %.2f s after the file" % (changed or -1))

    # A left click: the panel sends Activate, and the status menu opens.
    check(visible_windows(app.pid, env) == [], "no window shown before the click")
    item.Activate(5, 5, dbus_interface="org.kde.StatusNotifierItem")
    shown = []
    end = time.time() + 3
    while time.time() < end and not shown:
        shown = visible_windows(app.pid, env) or []
        time.sleep(0.05)
    check(len(shown) == 1, "Activate opened the menu (%d windows)" % len(shown))

    # Quit: the engine gets SIGTERM once and is not started again.
    app.send_signal(signal.SIGTERM)
    try:
        app.wait(10)
    except subprocess.TimeoutExpired:
        pass
    check(app.returncode == 0, "app quit cleanly on SIGTERM (%s)" % app.returncode)
    time.sleep(3.5)
    events = open(marker).read().split() if os.path.exists(marker) else []
    check(events == ["start", "TERM"], "engine started once and stopped once: %s" % events)


TMP = tempfile.mkdtemp(prefix="volken-tray-")
try:
    main(TMP)
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    app_log = os.path.join(TMP, "app.log")
    if failures and os.path.exists(app_log):
        print("--- " + app_log)
        print(open(app_log, errors="replace").read())
    shutil.rmtree(TMP, ignore_errors=True)

passed = 0 if failures else 1
print("%s: %d passed, %d failed" % ("end-to-end" if REAL_ENGINE else "tray", passed, 1 - passed))
sys.exit(1 if failures else 0)
