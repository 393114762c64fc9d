"""A user session of the test's own, for the Python tests that run the apps.

The same rules as testsupport::TestHome (tests/support/include/testsupport/
test_home.h): HOME is a folder of the test's and every XDG folder lies inside
it; the session and system buses are the test's private ones where it gives
them, else addresses where nothing listens; the runner's display, session
manager, keyring control socket and agents are removed.

    home = TestHome(tmp)
    home.use_session_bus(address)
    env = home.env(DISPLAY=":" + display)
"""

import os

# Variables of a desktop session that lead to the runner's own peers.
RUNNER_SESSION_VARIABLES = (
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "DESKTOP_SESSION", "XDG_SESSION_ID",
    "XDG_SESSION_TYPE", "XDG_SEAT", "XDG_VTNR",
    "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE",
    "GNOME_KEYRING_CONTROL", "GNOME_KEYRING_PID", "SSH_AUTH_SOCK", "SSH_AGENT_PID", "GPG_AGENT_INFO",
    "AT_SPI_BUS_ADDRESS",
)


class TestHome:
    def __init__(self, root):
        self.root = root
        self.home = os.path.join(root, "home")
        self.config_home = os.path.join(self.home, ".config")
        self.data_home = os.path.join(self.home, ".local/share")
        self.cache_home = os.path.join(self.home, ".cache")
        self.state_home = os.path.join(self.home, ".local/state")
        self.runtime_dir = os.path.join(self.home, ".run")
        self.support = os.path.join(self.home, "Library/Application Support/VOLKEN")
        for d in (self.config_home, self.data_home, self.cache_home, self.state_home, self.support):
            os.makedirs(d, exist_ok=True)
        os.makedirs(self.runtime_dir, mode=0o700, exist_ok=True)
        os.chmod(self.runtime_dir, 0o700)
        self.session_bus = "unix:path=" + os.path.join(root, "no-session-bus")
        self.system_bus = "unix:path=" + os.path.join(root, "no-system-bus")

    def use_session_bus(self, address):
        self.session_bus = address

    def use_system_bus(self, address):
        self.system_bus = address

    def env(self, base=None, **extra):
        """The environment for a program the test starts: `base` (this
        process's environment by default) with the session's variables on
        top, then `extra`."""
        env = dict(os.environ if base is None else base)
        for name in RUNNER_SESSION_VARIABLES:
            env.pop(name, None)
        env.update(HOME=self.home, XDG_CONFIG_HOME=self.config_home, XDG_DATA_HOME=self.data_home,
                   XDG_CACHE_HOME=self.cache_home, XDG_STATE_HOME=self.state_home,
                   XDG_RUNTIME_DIR=self.runtime_dir, DBUS_SESSION_BUS_ADDRESS=self.session_bus,
                   DBUS_SYSTEM_BUS_ADDRESS=self.system_bus)
        env.update(extra)
        return env
