#!/usr/bin/env python3
"""Starts a program the way the app starts the engine, then ends the app.

  app_launcher.py --mode MODE --stderr FILE [--kill-when TEXT [--watch FILE2]] [--hold S] -- PROGRAM ARGS...

Modes:
  subreaper     this process declares itself a child subreaper (as a desktop
                user's service manager does) and starts an "app" process that
                starts PROGRAM; the orphaned PROGRAM is handed to this process,
                whose id is not 1
  pidns         the same inside a new PID namespace whose first process (id 1)
                runs the app: the orphaned PROGRAM is handed to process 1
  pidns-direct  process 1 of a new PID namespace starts PROGRAM itself, so its
                parent is 1 from the start; after --hold seconds it sends SIGINT

The app is killed (SIGKILL) once FILE, where PROGRAM's standard error goes,
contains --kill-when (or FILE2 does, with --watch: a peer's request log). PROGRAM's standard output is discarded. Lines printed:
  KILLED              the app was killed
  EXIT <code> <ms>    PROGRAM ended with <code> (negative: the signal),
                      <ms> after the app was killed (or SIGINT was sent)
  EARLY <code>        PROGRAM ended before the app was killed or SIGINT sent
"""
import argparse
import ctypes
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
CLONE_NEWPID = 0x20000000
libc = ctypes.CDLL(None, use_errno=True)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def code_of(status):
    return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -os.WTERMSIG(status)


def start_program(args):
    pid = os.fork()
    if pid == 0:
        out = os.open(os.devnull, os.O_WRONLY)
        err = os.open(args.stderr, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
        os.dup2(out, 1)
        os.dup2(err, 2)
        os.execv(args.program[0], args.program)
    return pid


def contains(path, text):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return text in f.read()
    except OSError:
        return False


def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def through_app(args):
    """Runs the app, which starts the program; kills the app; reaps the program."""
    r, w = os.pipe()
    app = os.fork()
    if app == 0:
        os.close(r)
        os.write(w, str(start_program(args)).encode() + b"\n")
        while True:
            time.sleep(60)
    os.close(w)
    program = int(os.read(r, 64).decode())
    while not contains(args.watch or args.stderr, args.kill_when):
        if not running(program):  # a child of the app: its exit code is the app's to take
            say("EARLY ?")
            return
        time.sleep(0.01)
    os.kill(app, signal.SIGKILL)
    killed = time.monotonic()
    say("KILLED")
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == program:
            say("EXIT %d %d" % (code_of(status), (time.monotonic() - killed) * 1000))
            return


def direct(args):
    program = start_program(args)
    end = time.monotonic() + args.hold
    while time.monotonic() < end:
        pid, status = os.waitpid(program, os.WNOHANG)
        if pid:
            say("EARLY %d" % code_of(status))
            return
        time.sleep(0.02)
    os.kill(program, signal.SIGINT)
    sent = time.monotonic()
    _, status = os.waitpid(program, 0)
    say("EXIT %d %d" % (code_of(status), (time.monotonic() - sent) * 1000))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mode", required=True, choices=["subreaper", "pidns", "pidns-direct"])
    ap.add_argument("--stderr", required=True)
    ap.add_argument("--kill-when", default="")
    ap.add_argument("--watch", default="")
    ap.add_argument("--hold", type=float, default=2.0)
    ap.add_argument("program", nargs="+")
    args = ap.parse_args()
    if args.mode == "subreaper":
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            sys.exit("prctl: " + os.strerror(ctypes.get_errno()))
        through_app(args)
        return
    if libc.unshare(CLONE_NEWPID) != 0:
        say("NO-PIDNS " + os.strerror(ctypes.get_errno()))
        return
    init = os.fork()  # process 1 of the new namespace
    if init == 0:
        (direct if args.mode == "pidns-direct" else through_app)(args)
        os._exit(0)
    os.waitpid(init, 0)


if __name__ == "__main__":
    main()
