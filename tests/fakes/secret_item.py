#!/usr/bin/python3
"""Stores an item of any size in the Secret Service of the session bus, as an
app would: attributes service=SERVICE account=ACCOUNT, the secret read whole
from standard input (secret-tool cuts secrets at 8 KiB).

    secret_item.py SERVICE ACCOUNT <SECRET
"""
import sys

import dbus


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: secret_item.py SERVICE ACCOUNT <SECRET")
    service, account = sys.argv[1], sys.argv[2]
    data = sys.stdin.buffer.read()
    bus = dbus.SessionBus()
    secrets = bus.get_object("org.freedesktop.secrets", "/org/freedesktop/secrets")
    api = dbus.Interface(secrets, "org.freedesktop.Secret.Service")
    _, session = api.OpenSession("plain", dbus.String("", variant_level=1))
    collection = bus.get_object("org.freedesktop.secrets", api.ReadAlias("default"))
    props = {
        "org.freedesktop.Secret.Item.Label": service,
        "org.freedesktop.Secret.Item.Attributes": dbus.Dictionary(
            {"service": service, "account": account}, signature="ss"),
    }
    secret = dbus.Struct((session, dbus.ByteArray(b""), dbus.ByteArray(data), "text/plain"),
                         signature="oayays")
    _, prompt = dbus.Interface(collection, "org.freedesktop.Secret.Collection").CreateItem(
        props, secret, True, timeout=120)
    if prompt != "/":
        sys.exit("secret_item.py: the collection is locked")


if __name__ == "__main__":
    main()
