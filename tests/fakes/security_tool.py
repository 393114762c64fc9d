#!/usr/bin/env python3
"""Stand-in for the keychain's `security` tool, installed on PATH as
"security" (a symbolic link to this file). Items live in the JSON file named
by SECURITY_FAKE_STORE: a list of {"service", "account", "secret"} (or
"secret_file", a file holding the secret, for huge ones). Every
argument list is appended, one line each, to SECURITY_FAKE_ARGS.

Understood, and nothing else:
  find-generic-password -s SERVICE [-w]
      the first item of that service: with -w its secret and a line feed,
      else its attribute listing (account, service, and creation and
      modification dates as the tool prints them: an item's "mdat", Unix
      seconds, else the store file's modification time); none: exit 44
  -i
      the interactive mode: one command per line of standard input, words
      split at blanks, a word in double quotes may hold blanks (no escapes).
      Only "add-generic-password [-U] -a ACCOUNT -s SERVICE (-w SECRET |
      -X HEX)" is taken. A failing command prints its error and the mode goes
      on; the exit status is 0 at the end of the input, as the tool's own.
"""
import json
import os
import sys
import time

STORE = os.environ["SECURITY_FAKE_STORE"]


def load():
    try:
        with open(STORE, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return []


def save(items):
    with open(STORE, "w", encoding="utf-8") as f:
        json.dump(items, f)


def timedate(seconds):
    """A date attribute as the tool lists it: 0x<hex>  "YYYYMMDDhhmmssZ\\000"."""
    text = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(seconds))
    return '0x%s  "%s\\000"' % ((text.encode("ascii") + b"\0").hex().upper(), text)


def words(line):
    out, i = [], 0
    while i < len(line):
        if line[i] in " \t":
            i += 1
            continue
        if line[i] == '"':
            end = line.find('"', i + 1)
            if end < 0:
                raise ValueError("unterminated quote")
            word = line[i + 1:end]
            if "\\" in word:
                raise ValueError("escapes are not understood")
            out.append(word)
            i = end + 1
            if i < len(line) and line[i] not in " \t":
                raise ValueError("text after a closing quote")
            continue
        end = i
        while end < len(line) and line[end] not in " \t":
            end += 1
        out.append(line[i:end])
        i = end
    return out


def add(args):
    opts, update = {}, False
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-U":
            update = True
            i += 1
        elif a in ("-a", "-s", "-w", "-X") and i + 1 < len(args):
            opts[a] = args[i + 1]
            i += 2
        else:
            raise ValueError("add-generic-password: illegal option " + a)
    if "-a" not in opts or "-s" not in opts or ("-w" in opts) == ("-X" in opts):
        raise ValueError("add-generic-password: missing option")
    secret = opts.get("-w")
    if secret is None:
        secret = bytes.fromhex(opts["-X"]).decode("utf-8")
    items = load()
    for item in items:
        if item["service"] == opts["-s"] and item["account"] == opts["-a"]:
            if not update:
                raise ValueError("The specified item already exists in the keychain.")
            item["secret"] = secret
            item["mdat"] = int(time.time())
            break
    else:
        items.append({"service": opts["-s"], "account": opts["-a"], "secret": secret, "mdat": int(time.time())})
    save(items)


def main(argv):
    with open(os.environ["SECURITY_FAKE_ARGS"], "a", encoding="utf-8") as f:
        f.write(" ".join(argv) + "\n")
    if argv == ["-i"]:
        for line in sys.stdin:
            sys.stdout.write("security> ")
            try:
                w = words(line.rstrip("\n"))
                if not w:
                    continue
                if w[0] != "add-generic-password":
                    raise ValueError("unknown command " + w[0])
                add(w[1:])
            except ValueError as e:
                sys.stderr.write("security: " + str(e) + "\n")
        return 0
    if len(argv) in (3, 4) and argv[0] == "find-generic-password" and argv[1] == "-s" and argv[3:] in ([], ["-w"]):
        for item in load():
            if item["service"] == argv[2]:
                if argv[3:] and "secret_file" in item:
                    with open(item["secret_file"], "rb") as f:
                        while chunk := f.read(1 << 20):
                            sys.stdout.buffer.write(chunk)
                    sys.stdout.buffer.write(b"\n")
                elif argv[3:]:
                    sys.stdout.write(item["secret"] + "\n")
                else:
                    sys.stdout.write('keychain: "/fake/login.keychain-db"\nattributes:\n')
                    date = timedate(item.get("mdat", int(os.stat(STORE).st_mtime)))
                    sys.stdout.write('    "acct"<blob>="%s"\n' % item["account"])
                    sys.stdout.write('    "cdat"<timedate>=%s\n    "mdat"<timedate>=%s\n' % (date, date))
                    sys.stdout.write('    "svce"<blob>="%s"\n' % item["service"])
                return 0
        sys.stderr.write("security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n")
        return 44
    sys.stderr.write("security: unknown arguments\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
