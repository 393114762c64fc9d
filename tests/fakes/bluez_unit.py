#!/usr/bin/python3
"""A fake BlueZ (org.bluez on the bus in DBUS_SYSTEM_BUS_ADDRESS) with VOLKEN
units that speak the unit's GATT profile.

Run with Debian's /usr/bin/python3 (it needs python3-dbus, python3-gi and
python3-dbusmock). With --own-bus it starts a private dbus-daemon of its own
and prints "BUS <address>" first. Prints "READY" once org.bluez is owned and
every object is exported. The fake (and its bus) end when the process that
started it ends. Configuration is one JSON object given with --config:

  {"adapter": true,                       # false: BlueZ runs without an adapter
   "adapter_name": "hci0",                # its object path is /org/bluez/<name>
   "adapter_address": "00:01:02:03:04:05",
   "scan_error": null,                    # text: StartDiscovery fails with it
   "units": [ {unit knobs}, ... ]}

It behaves as bluetoothd 5.66 does where the engine could tell:

- Discovery is a session of the bus client that started it (one per client:
  a second StartDiscovery from the same client fails InProgress, StopDiscovery
  from a client without one fails "No discovery started"); it ends with
  StopDiscovery or when the client leaves the bus. The adapter discovers while
  any session runs. Each client's filter (SetDiscoveryFilter, before or during
  its session) lasts until its session ends. Discovery reports only what some
  session's filter lets through: with UUIDs in the filter, a unit that
  advertises none of them creates and updates no Device1 object; without UUIDs
  (or without a filter) every unit counts.
- A unit advertises while it is in reach and not connected (it takes one
  connection at a time): a connected unit is never heard by a discovery and
  gets no RSSI. Its first advertisement in a discovery exports its Device1 with
  an RSSI, or gives the exported one an RSSI; the end of the discovery (its
  last session) invalidates the RSSI of every unit seen.
- A remembered ("known") unit has its Device1 from the start, without RSSI,
  whether or not it is in reach; it gets an RSSI only once it advertises. A
  unit once connected is remembered from then on.
- A link belongs to BlueZ, not to the client that made it: it stays up when
  that client leaves the bus, until Disconnect (from any client) or DropLink.
  Disconnect drops the link before it answers and answers success when there
  is none. GATT objects stay exported after a disconnect (BlueZ caches them);
  calls on them fail "Not connected".
- WriteValue and ReadValue follow the characteristic's Flags: without write
  (or write-without-response) a write fails NotPermitted "Write not
  permitted", without read a read fails NotPermitted "Read not permitted". A
  written value over 512 bytes (the ATT cap, long writes included) fails
  InvalidArguments "Invalid Length".
- StartNotify opens a notification session of the calling client on that
  characteristic; Notifying turns true. The session outlives a disconnect and
  is registered with the unit again once its services resolve after a
  reconnect (BlueZ's GATT client is ready then, not when the link comes up),
  so notifications flow again without a new StartNotify. A repeated
  StartNotify from the same client answers success while the session is
  registered and fails InProgress while it waits (no link, or services not
  resolved yet); from a client without a session it answers success even
  without a link, and the session waits for resolved services. A session ends with StopNotify (fails
  "No notify session started" without one) or when its client leaves the bus;
  Notifying turns false once no live session is left. Notifications reach the
  bus (PropertiesChanged of Value, one per notification whatever the number of
  sessions) only while the unit is connected and some session is live.
- An adapter can go away and come back, also under another object path
  (RemoveAdapter, AddAdapter): its devices go with it (InterfacesRemoved for
  GATT objects and Device1, then Adapter1; their links and its discovery end),
  and a new adapter exports the remembered units under its own path.
- Delays (connect, write, read) block the whole fake, as a busy mock does;
  SIGSTOP freezes it as it would freeze bluetoothd (calls then time out).

Unit knobs (all optional but "address"; SetUnit changes them at run time):

  address            "C0:FF:EE:00:00:01"
  name               local name (null: no Name property)   default "VOLKEN"
  service            advertises the unit's service UUID      default true
  known              remembered by BlueZ: exported from the start, without RSSI
  connected          connected from the start, services resolved: a link an
                     earlier client made (implies known); no notification
                     session, as that client has left the bus
  in_reach           advertises and can be connected          default true;
                     false: never advertises and Connect fails
                     "le-connection-abort-by-local"
  discover_delay_ms  delay between StartDiscovery and its first advertisement
  characteristics    profile characteristics present, by last digit
                     default ["2","3","4","5","6","7"]
  connect_error      text: Connect fails with org.bluez.Error.Failed and it
  connect_delay_ms   Connect blocks this long before answering
  resolve            ServicesResolved turns true after connecting (default true)
  resolve_delay_ms   delay before ServicesResolved
  write_error        text: WriteValue fails with it
  write_delay_ms     WriteValue blocks this long
  read_error         text: ReadValue fails with it
  read_delay_ms      ReadValue blocks this long
  telemetry          list of texts answered by telemetry reads in turn (the
                     last one repeats); empty: a fresh text with a rising "up"
                     and "ver" from the firmware knob
  firmware           the version the unit runs                default "1.4.2"
  scan               the text answered by reads of the scan-result characteristic
  ota_begin_reply    "ready" | "err" | null (no reply) to {"cmd":"ota_begin",...}
  ota_end_reply      "auto" (ok when every byte arrived) | "ok" | "err" | null
  ota_version        text: once an ota_end is answered "ok", the unit restarts
                     into the image: its link drops just after the reply and
                     it runs this version (firmware takes it); null: the
                     link stays and so does the version

Control interface org.bluez.Mock on "/":

  SetUnit(s address, s knobs_json)       merge knobs
  AddUnit(s knobs_json)                   a further unit (exported when known)
  GetWrites(s address) -> a(say)          (characteristic UUID, bytes) in order
  ClearWrites(s address)
  Notify(s address, s uuid, ay value)     a notification (uuid: full or last digit)
  DropLink(s address)                     the link drops (Connected=false)
  GetDiscoveryFilter() -> s               the filter of the running or last
                                          discovery as JSON (null: none)
  RemoveUnit(s address)                   the device object goes away
  RemoveAdapter()                         the adapter goes away with its devices
  AddAdapter(s name, s address)           an adapter appears at /org/bluez/<name>
                                          (address "": the configured one)
  GetEvents() -> as                       "SetDiscoveryFilter", "StartDiscovery",
                                          "StopDiscovery", "Connect <addr>",
                                          "Disconnect <addr>", "WriteValue <addr> 0002",
                                          "ReadValue <addr> 0006",
                                          "StartNotify <addr> 0004", ...
  ClearEvents()
"""

import argparse
import json
import ctypes
import os
import re
import signal
import subprocess
import sys
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

import dbusmock
from dbusmock.mockobject import DBusMockObject, objects

MOCK_IFACE = 'org.bluez.Mock'
OM_IFACE = 'org.freedesktop.DBus.ObjectManager'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'

# The unique bus name of the client whose method call is being answered
# (dbusmock hands its methods no sender; the main loop answers one call at a
# time, so the message being dispatched says who asked).
_current = {'sender': None}
_dispatch = dbus.service.Object._message_cb


def _message_cb(self, connection, message):
    _current['sender'] = message.get_sender()
    try:
        return _dispatch(self, connection, message)
    finally:
        _current['sender'] = None


dbus.service.Object._message_cb = _message_cb


def sender():
    return _current['sender'] or ''


def unit_uuid(n):
    return '514d5754-4465-7669-6365-00000000000%s' % n


SERVICE_UUID = unit_uuid(1)
# ATT caps an attribute value at 512 bytes, long writes included.
ATT_VALUE_MAX = 512
# Flags of each profile characteristic (by last digit).
CHAR_FLAGS = {
    '2': ['write'],
    '3': ['notify'],
    '4': ['notify'],
    '5': ['read'],
    '6': ['read', 'notify'],
    '7': ['write'],
}
DEFAULT_KNOBS = {
    'name': 'VOLKEN',
    'service': True,
    'known': False,
    'connected': False,
    'in_reach': True,
    'discover_delay_ms': 20,
    'characteristics': ['2', '3', '4', '5', '6', '7'],
    'connect_error': None,
    'connect_delay_ms': 0,
    'resolve': True,
    'resolve_delay_ms': 10,
    'write_error': None,
    'write_delay_ms': 0,
    'read_error': None,
    'read_delay_ms': 0,
    'telemetry': [],
    'scan': '{"nets":["home","office"]}',
    'ota_begin_reply': 'ready',
    'ota_end_reply': 'auto',
    'firmware': '1.4.2',
    'ota_version': None,
}


def ay(data):
    return dbus.Array([dbus.Byte(b) for b in data], signature='y')


def none(*_):
    """dbusmock methods with an empty out-signature must return exactly None."""
    return None


def changed(obj, iface, props, invalidated=()):
    """Sets and drops properties (dbusmock's UpdateProperties only changes
    existing ones) and emits PropertiesChanged for them."""
    for k, v in props.items():
        obj.props[iface][k] = v
    for k in invalidated:
        obj.props[iface].pop(k, None)
    obj.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                   [iface, dbus.Dictionary(props, signature='sv'), dbus.Array(list(invalidated), signature='s')])


def failed(text, name='org.bluez.Error.Failed'):
    return dbus.exceptions.DBusException(text, name=name)


class Unit:
    def __init__(self, fake, knobs):
        self.fake = fake
        self.address = knobs['address'].upper()
        self.knobs = dict(DEFAULT_KNOBS)
        self.knobs.update(knobs)
        if self.knobs['connected']:
            self.knobs['known'] = True
        self.path = None  # under the adapter it is exported on
        self.exported = False
        self.gatt = False
        self.seen = False  # advertised during the running discovery
        # Notification sessions by characteristic digit: {client: live}. A
        # session is live while the link it was registered on is up.
        self.sessions = {}
        self.writes = []
        self.uptime = 1000
        self.ota_expected = None
        self.ota_received = 0

    # --- objects ---

    def device_props(self):
        props = {
            'Address': dbus.String(self.address),
            'AddressType': dbus.String('random'),
            'Alias': dbus.String(self.knobs['name'] or self.address.replace(':', '-')),
            'Adapter': dbus.ObjectPath(self.fake.adapter_path),
            'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
            'Paired': dbus.Boolean(False),
            'Trusted': dbus.Boolean(False),
            'UUIDs': dbus.Array(self.advertised_uuids(), signature='s'),
        }
        if self.seen:
            props['RSSI'] = dbus.Int16(-52)
        if self.knobs['name'] is not None:
            props['Name'] = dbus.String(self.knobs['name'])
        return props

    def export(self):
        if self.exported or self.fake.adapter_path is None:
            return
        u = self
        self.path = self.fake.adapter_path + '/dev_' + self.address.replace(':', '_')
        self.fake.root.AddObject(self.path, DEVICE_IFACE, self.device_props(), [
            ('Connect', '', '', lambda obj: u.connect()),
            ('Disconnect', '', '', lambda obj: u.disconnect()),
            ('Pair', '', '', none),
        ])
        self.exported = True
        self.fake.root.object_manager_emit_added(self.path)

    def unexport(self):
        if not self.exported:
            return
        paths = sorted([p for p in objects if p == self.path or p.startswith(self.path + '/')], reverse=True)
        for p in paths:
            ifaces = dbus.Array(list(objects[p].props.keys()), signature='s')
            self.fake.root.EmitSignal(OM_IFACE, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(p), ifaces])
            self.fake.root.RemoveObject(p)
        self.exported = False
        self.gatt = False
        self.sessions.clear()

    def export_gatt(self):
        if self.gatt:
            return
        svc = self.path + '/service0001'
        self.fake.root.AddObject(svc, SERVICE_IFACE, {
            'UUID': dbus.String(SERVICE_UUID),
            'Primary': dbus.Boolean(True),
            'Device': dbus.ObjectPath(self.path),
        }, [])
        self.fake.root.object_manager_emit_added(svc)
        for n in self.knobs['characteristics']:
            n = str(n)
            cpath = '%s/char000%s' % (svc, n)
            u, uuid = self, unit_uuid(n)
            self.fake.root.AddObject(cpath, CHAR_IFACE, {
                'UUID': dbus.String(uuid),
                'Service': dbus.ObjectPath(svc),
                'Value': ay(b''),
                'Notifying': dbus.Boolean(False),
                'Flags': dbus.Array(CHAR_FLAGS.get(n, ['read']), signature='s'),
            }, [
                ('WriteValue', 'aya{sv}', '', lambda obj, value, opts, uuid=uuid: u.write(obj, uuid, value, opts)),
                ('ReadValue', 'a{sv}', 'ay', lambda obj, opts, uuid=uuid: u.read(obj, uuid)),
                ('StartNotify', '', '', lambda obj, uuid=uuid: u.start_notify(obj, uuid)),
                ('StopNotify', '', '', lambda obj, n=n: u.stop_notify(obj, n)),
            ])
            self.fake.root.object_manager_emit_added(cpath)
        self.gatt = True

    def device(self):
        return objects[self.path]

    def connected(self):
        return self.exported and bool(self.device().props[DEVICE_IFACE]['Connected'])

    def char_object(self, n):
        path = '%s/service0001/char000%s' % (self.path, n)
        return objects.get(path) if self.exported else None

    # --- advertising ---

    def advertised_uuids(self):
        return [SERVICE_UUID] if self.knobs['service'] else []

    def advertising(self):
        return bool(self.knobs['in_reach']) and not self.connected()

    def advertise(self):
        """One advertisement received during a discovery that lets it through."""
        if self.seen:
            return
        self.seen = True
        if not self.exported:
            self.export()
        else:
            changed(self.device(), DEVICE_IFACE, {'RSSI': dbus.Int16(-52)})

    def discovery_ended(self):
        """BlueZ invalidates the RSSI of the devices a discovery found."""
        if not self.seen:
            return
        self.seen = False
        if self.exported and 'RSSI' in self.device().props[DEVICE_IFACE]:
            changed(self.device(), DEVICE_IFACE, {}, ['RSSI'])

    # --- BlueZ methods ---

    def connect(self):
        self.fake.event('Connect ' + self.address)
        if self.knobs['connect_delay_ms']:
            time.sleep(self.knobs['connect_delay_ms'] / 1000.0)
        if self.knobs['connect_error']:
            raise failed(self.knobs['connect_error'])
        if self.connected():
            return None
        if not self.knobs['in_reach']:
            raise failed('le-connection-abort-by-local')
        self.link_up()
        return None

    def link_up(self, at_once=False):
        """The link comes up; services resolve after the resolve delay, or
        with `at_once` (a link made before the fake was asked anything)."""
        # A device once connected is no longer temporary: BlueZ remembers it.
        self.knobs['known'] = True
        self.device().UpdateProperties(DEVICE_IFACE, {'Connected': dbus.Boolean(True)})
        if at_once:
            self.resolve()
        elif self.knobs['resolve']:
            GLib.timeout_add(int(self.knobs['resolve_delay_ms']), self.resolve)

    def resolve(self):
        if self.connected():
            self.export_gatt()
            self.device().UpdateProperties(DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True)})
            # BlueZ registers the waiting sessions of every client once its
            # GATT client is ready, not when the link comes up.
            for n, clients in self.sessions.items():
                for c in clients:
                    clients[c] = True
                obj = self.char_object(n)
                if clients and obj is not None and not obj.props[CHAR_IFACE]['Notifying']:
                    obj.UpdateProperties(CHAR_IFACE, {'Notifying': dbus.Boolean(True)})
        return False

    def ready(self):
        """Connected with services resolved: BlueZ's GATT client is ready."""
        return self.connected() and bool(self.device().props[DEVICE_IFACE]['ServicesResolved'])

    def disconnect(self):
        self.fake.event('Disconnect ' + self.address)
        self.drop_link()
        return None

    def drop_link(self):
        if self.connected():
            # The sessions stay, waiting for the next link; Notifying stays.
            for clients in self.sessions.values():
                for c in clients:
                    clients[c] = False
            self.device().UpdateProperties(DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(False),
                                                          'Connected': dbus.Boolean(False)})

    def write(self, obj, uuid, value, opts):
        data = bytes(value)
        self.fake.event('WriteValue %s %s' % (self.address, uuid[-4:]))
        if not self.connected():
            raise failed('Not connected')
        flags = obj.props[CHAR_IFACE]['Flags']
        if 'write' not in flags and 'write-without-response' not in flags:
            raise failed('Write not permitted', 'org.bluez.Error.NotPermitted')
        if len(data) > ATT_VALUE_MAX:
            raise failed('Invalid Length', 'org.bluez.Error.InvalidArguments')
        if self.knobs['write_delay_ms']:
            time.sleep(self.knobs['write_delay_ms'] / 1000.0)
        if self.knobs['write_error']:
            raise failed(self.knobs['write_error'])
        self.writes.append((uuid, data))
        if uuid == unit_uuid(2):
            self.on_command(data)
        elif uuid == unit_uuid(7):
            self.ota_received += len(data)
        return None

    def read(self, obj, uuid):
        self.fake.event('ReadValue %s %s' % (self.address, uuid[-4:]))
        if not self.connected():
            raise failed('Not connected')
        if 'read' not in obj.props[CHAR_IFACE]['Flags']:
            raise failed('Read not permitted', 'org.bluez.Error.NotPermitted')
        if self.knobs['read_delay_ms']:
            time.sleep(self.knobs['read_delay_ms'] / 1000.0)
        if self.knobs['read_error']:
            raise failed(self.knobs['read_error'])
        if uuid == unit_uuid(6):
            data = self.next_telemetry().encode('utf-8', 'surrogateescape')
        elif uuid == unit_uuid(5):
            data = self.knobs['scan'].encode()
        else:
            data = b''
        # BlueZ updates Value (and so emits PropertiesChanged) on every read.
        obj.UpdateProperties(CHAR_IFACE, {'Value': ay(data)})
        return ay(data)

    def start_notify(self, obj, uuid):
        self.fake.event('StartNotify %s %s' % (self.address, uuid[-4:]))
        if 'notify' not in obj.props[CHAR_IFACE]['Flags']:
            raise failed('Operation is not supported', 'org.bluez.Error.NotSupported')
        clients = self.sessions.setdefault(uuid[-1], {})
        client = sender()
        if client in clients:
            # One session per client: live, it is already there; waiting for
            # a link, the registration is still pending.
            if clients[client]:
                return None
            raise failed('In Progress', 'org.bluez.Error.InProgress')
        # Before the GATT client is ready the session waits to be registered.
        clients[client] = self.ready()
        if clients[client] and not obj.props[CHAR_IFACE]['Notifying']:
            obj.UpdateProperties(CHAR_IFACE, {'Notifying': dbus.Boolean(True)})
        return None

    def stop_notify(self, obj, n):
        self.fake.event('StopNotify %s 000%s' % (self.address, n))
        clients = self.sessions.get(n, {})
        if sender() not in clients:
            raise failed('No notify session started')
        del clients[sender()]
        self.update_notifying(n)
        return None

    def update_notifying(self, n):
        obj = self.char_object(n)
        if obj is None or not obj.props[CHAR_IFACE]['Notifying']:
            return
        if not any(self.sessions.get(n, {}).values()):
            obj.UpdateProperties(CHAR_IFACE, {'Notifying': dbus.Boolean(False)})

    def client_left(self, client):
        for n, clients in self.sessions.items():
            if clients.pop(client, None) is not None:
                self.update_notifying(n)

    # --- the unit's own behaviour ---

    def next_telemetry(self):
        script = self.knobs['telemetry']
        if script:
            return script.pop(0) if len(script) > 1 else script[0]
        self.uptime += 5
        return json.dumps({'batt': 87, 'usb': True, 'chg': False, 'ver': self.knobs['firmware'], 'up': self.uptime},
                          separators=(',', ':'))

    def on_command(self, data):
        try:
            cmd = json.loads(data.decode('utf-8'))
        except (UnicodeDecodeError, ValueError):
            return
        if not isinstance(cmd, dict):
            return
        if cmd.get('cmd') == 'ota_begin':
            self.ota_expected = cmd.get('size')
            self.ota_received = 0
            reply = self.knobs['ota_begin_reply']
            if reply:
                self.later_notify('3', '{"ota":"%s"}' % reply)
        elif cmd.get('cmd') == 'ota_end':
            reply = self.knobs['ota_end_reply']
            if reply == 'auto':
                reply = 'ok' if self.ota_received == self.ota_expected else 'err'
            if reply:
                self.later_notify('3', '{"ota":"%s"}' % reply)
            if reply == 'ok' and self.knobs['ota_version'] is not None:
                # The unit restarts into the image: the link drops just after
                # the reply, and the unit runs the new version from then on.
                self.knobs['firmware'] = self.knobs['ota_version']
                GLib.timeout_add(30, lambda: self.drop_link() and False)

    def later_notify(self, n, text):
        GLib.timeout_add(5, lambda: self.notify(unit_uuid(n), text.encode()) and False)

    def notify(self, uuid, data):
        """A notification; lost unless the unit is connected and some client's
        session on the characteristic is live."""
        obj = self.char_object(uuid[-1])
        if obj is None or not self.connected() or not any(self.sessions.get(uuid[-1], {}).values()):
            return False
        obj.UpdateProperties(CHAR_IFACE, {'Value': ay(data)})
        return True

    def adapter_gone(self):
        """The adapter went away: so do the device, its objects, its link and
        its sessions."""
        self.unexport()
        self.seen = False


class FakeBluez:
    def __init__(self, bus, config):
        self.bus = bus
        self.config = config
        self.events = []
        self.units = {}
        self.adapter_path = None  # None: no adapter
        # Discovery sessions by client: {client: filter or None}; filters set
        # before a client's StartDiscovery wait in `preset`.
        self.sessions = {}
        self.preset = {}
        self.last_filter = None  # that of the last session that ended
        self.discovery_started = 0.0
        fake = self
        self.root = DBusMockObject(bus, '/', MOCK_IFACE, {}, logfile=os.devnull, is_object_manager=True)
        objects['/'] = self.root
        self.root.AddMethods(MOCK_IFACE, [
            ('SetUnit', 'ss', '', lambda obj, a, k: fake.set_unit(a, json.loads(k))),
            ('AddUnit', 's', '', lambda obj, k: fake.add_unit(json.loads(k))),
            ('GetWrites', 's', 'a(say)', lambda obj, a: dbus.Array(
                [dbus.Struct((u, ay(d)), signature='say') for u, d in fake.unit(a).writes], signature='(say)')),
            ('ClearWrites', 's', '', lambda obj, a: fake.unit(a).writes.clear()),
            ('Notify', 'ssay', '', lambda obj, a, u, v: none(fake.unit(a).notify(u, bytes(v)))),
            ('DropLink', 's', '', lambda obj, a: fake.unit(a).drop_link()),
            ('GetDiscoveryFilter', '', 's', lambda obj: json.dumps(fake.discovery_filter())),
            ('RemoveUnit', 's', '', lambda obj, a: fake.unit(a).unexport()),
            ('RemoveAdapter', '', '', lambda obj: fake.remove_adapter()),
            ('AddAdapter', 'ss', '', lambda obj, name, address: fake.add_adapter(str(name), str(address))),
            ('GetEvents', '', 'as', lambda obj: dbus.Array(fake.events, signature='s')),
            ('ClearEvents', '', '', lambda obj: fake.events.clear()),
        ])
        # Sessions of a client end when it leaves the bus.
        bus.add_signal_receiver(self.name_owner_changed, 'NameOwnerChanged', 'org.freedesktop.DBus',
                                'org.freedesktop.DBus', '/org/freedesktop/DBus')
        for knobs in config.get('units', []):
            u = Unit(self, knobs)
            self.units[u.address] = u
        if config.get('adapter', True):
            self.add_adapter(config.get('adapter_name', 'hci0'), '')
        for u in self.units.values():
            if u.knobs['connected'] and u.exported:
                u.link_up(at_once=True)

    def event(self, text):
        self.events.append(text)
        return None

    def unit(self, address):
        try:
            return self.units[address.upper()]
        except KeyError:
            raise failed('no unit ' + address, 'org.bluez.Mock.NoSuchUnit')

    def add_unit(self, knobs):
        u = Unit(self, knobs)
        self.units[u.address] = u
        if u.knobs['known']:
            u.export()
            if u.knobs['connected'] and u.exported:
                u.link_up(at_once=True)
        return None

    def set_unit(self, address, knobs):
        self.unit(address).knobs.update(knobs)
        return None

    # --- adapters ---

    def add_adapter(self, name, address):
        if self.adapter_path is not None:
            raise failed('an adapter is present already', 'org.bluez.Mock.AdapterPresent')
        if not re.fullmatch(r'hci[0-9]+', name):
            raise failed('adapter names are hciN', 'org.bluez.Mock.BadName')
        path = '/org/bluez/' + name
        fake = self
        self.root.AddObject(path, ADAPTER_IFACE, {
            'Address': dbus.String(address or self.config.get('adapter_address', '00:01:02:03:04:05')),
            'AddressType': dbus.String('public'),
            'Name': dbus.String('fake'),
            'Alias': dbus.String('fake'),
            'Powered': dbus.Boolean(True),
            'Discovering': dbus.Boolean(False),
            'UUIDs': dbus.Array([], signature='s'),
        }, [
            ('SetDiscoveryFilter', 'a{sv}', '', lambda obj, f: fake.set_discovery_filter(f)),
            ('StartDiscovery', '', '', lambda obj: fake.start_discovery(obj)),
            ('StopDiscovery', '', '', lambda obj: fake.stop_discovery(obj)),
            ('RemoveDevice', 'o', '', none),
        ])
        self.adapter_path = path
        self.root.object_manager_emit_added(path)
        # BlueZ loads the devices it remembers (from its storage) for the adapter.
        for u in self.units.values():
            if u.knobs['known']:
                u.export()
        return None

    def remove_adapter(self):
        if self.adapter_path is None:
            raise failed('no adapter', 'org.bluez.Mock.NoAdapter')
        self.sessions.clear()
        self.preset.clear()
        for u in self.units.values():
            u.adapter_gone()
        path, self.adapter_path = self.adapter_path, None
        self.root.EmitSignal(OM_IFACE, 'InterfacesRemoved', 'oas',
                             [dbus.ObjectPath(path), dbus.Array(list(objects[path].props.keys()), signature='s')])
        self.root.RemoveObject(path)
        return None

    # --- discovery ---

    def discovery_filter(self):
        if self.sessions:
            return list(self.sessions.values())[-1]
        return self.last_filter

    def set_discovery_filter(self, f):
        self.event('SetDiscoveryFilter')
        known = {'UUIDs', 'RSSI', 'Pathloss', 'Transport', 'DuplicateData', 'Discoverable', 'Pattern'}
        for key in f:
            if str(key) not in known:
                raise failed('Invalid arguments in method call', 'org.bluez.Error.InvalidArguments')
        if 'Transport' in f and str(f['Transport']) not in ('auto', 'bredr', 'le'):
            raise failed('Invalid arguments in method call', 'org.bluez.Error.InvalidArguments')
        flt = {'Transport': str(f.get('Transport', 'auto'))}
        if 'UUIDs' in f:
            flt['UUIDs'] = [str(u).lower() for u in f['UUIDs']]
        if sender() in self.sessions:
            self.sessions[sender()] = flt
        else:
            self.preset[sender()] = flt
        return None

    def passes_filter(self, unit):
        for flt in self.sessions.values():
            uuids = (flt or {}).get('UUIDs') or []
            if not uuids or any(u in uuids for u in unit.advertised_uuids()):
                return True
        return False

    def start_discovery(self, adapter):
        self.event('StartDiscovery')
        if self.config.get('scan_error'):
            raise failed(self.config['scan_error'])
        if sender() in self.sessions:
            raise failed('Operation already in progress', 'org.bluez.Error.InProgress')
        self.sessions[sender()] = self.preset.pop(sender(), None)
        if len(self.sessions) == 1:
            self.discovery_started = time.monotonic()
            adapter.UpdateProperties(ADAPTER_IFACE, {'Discovering': dbus.Boolean(True)})
            GLib.timeout_add(10, self.hear_advertisements)
        return None

    def hear_advertisements(self):
        """Runs while discovering: units that advertise (and that a filter
        lets through) are seen once their discover delay has passed."""
        if not self.sessions:
            return False
        elapsed_ms = (time.monotonic() - self.discovery_started) * 1000.0
        for u in list(self.units.values()):
            if u.advertising() and elapsed_ms >= u.knobs['discover_delay_ms'] and self.passes_filter(u):
                u.advertise()
        return True

    def stop_discovery(self, adapter):
        self.event('StopDiscovery')
        if sender() not in self.sessions:
            raise failed('No discovery started')
        self.end_session(sender())
        return None

    def end_session(self, client):
        self.last_filter = self.sessions.pop(client)
        if self.sessions or self.adapter_path is None:
            return
        for u in self.units.values():
            u.discovery_ended()
        objects[self.adapter_path].UpdateProperties(ADAPTER_IFACE, {'Discovering': dbus.Boolean(False)})

    def name_owner_changed(self, name, old_owner, new_owner):
        if not name.startswith(':') or new_owner:
            return
        self.preset.pop(name, None)
        if name in self.sessions:
            self.end_session(name)
        for u in self.units.values():
            u.client_left(name)


def die_with_parent():
    """SIGTERM when the parent goes away, so that a crashed test leaves nothing behind."""
    parent = os.getppid()
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    if os.getppid() != parent:
        os._exit(1)


def start_own_bus():
    daemon = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--nopidfile', '--print-address=1'],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=die_with_parent)
    address = daemon.stdout.readline().decode().strip()
    if not address:
        sys.exit('bluez_unit.py: dbus-daemon printed no address')
    os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = address
    print('BUS ' + address, flush=True)
    return daemon


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--config', default='{}')
    parser.add_argument('--own-bus', action='store_true')
    args = parser.parse_args()
    die_with_parent()
    if args.own_bus:
        start_own_bus()
    if not os.environ.get('DBUS_SYSTEM_BUS_ADDRESS'):
        sys.exit('bluez_unit.py: DBUS_SYSTEM_BUS_ADDRESS is not set; refusing to touch the real system bus')
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(os.environ['DBUS_SYSTEM_BUS_ADDRESS'])
    FakeBluez(bus, json.loads(args.config))
    # Claim the name only once every object is exported.
    bus.request_name('org.bluez', dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    print('READY', flush=True)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
