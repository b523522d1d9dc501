"""The run's messages and its log, and the one way it runs a command: in
the environment the run made (tools.environment: a fixed PATH, a home and
a temporary folder of the run's own; nothing of the caller's but the
proxies, so that CFLAGS, MAKEFLAGS, GCC_EXEC_PREFIX, APT_CONFIG or a
folder of someone else's cannot change what is built or fetched), its
command line and output in the log.

    log = logging.getLogger("release")   # info: the terminal and the log
    runner = Runner(env)
    result = runner.run(["cmake", "--build", build], failure="the build failed")
"""
import logging
import re
import shlex
import subprocess
import sys
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence

from .errors import Failed

log = logging.getLogger("release")
# The lines of a tool's output that say why it failed.
ERROR_LINE = re.compile(r"error:|undefined reference|CMake Error|No such file|cannot find|"
                        r"not found|Error [0-9]+|No space left|Read-only file system")
ERROR_LINES = 5


class _Formatter(logging.Formatter):
    """Messages as "release: TEXT"; the log's records of commands as they are."""

    def format(self, record):
        text = record.getMessage()
        return text if record.levelno < logging.INFO else f"release: {text}"


class _Below(logging.Filter):
    def __init__(self, level):
        super().__init__()
        self.level = level

    def filter(self, record):
        return record.levelno < self.level


def setup_console():
    """Messages to the terminal: notes on standard output, errors on
    standard error."""
    log.setLevel(logging.DEBUG)
    log.propagate = False
    # A log on a full disk loses lines, and says nothing of it: the run's
    # own message names the disk.
    logging.raiseExceptions = False
    for handler in list(log.handlers):
        log.removeHandler(handler)
    out = logging.StreamHandler(sys.stdout)
    out.setLevel(logging.INFO)
    out.addFilter(_Below(logging.ERROR))
    err = logging.StreamHandler(sys.stderr)
    err.setLevel(logging.ERROR)
    for handler in (out, err):
        handler.setFormatter(_Formatter())
        log.addHandler(handler)


def attach_log(stream):
    """Everything from now on into STREAM too, commands and their output
    included. Returns the handler, for detach_log."""
    handler = logging.StreamHandler(stream)
    handler.setLevel(logging.DEBUG)
    handler.setFormatter(_Formatter())
    log.addHandler(handler)
    return handler


def detach_log(handler):
    log.removeHandler(handler)
    handler.close()


def say(text):
    log.info(text)


def mark(text):
    """A heading in the log."""
    log.debug(f"== {text}")


def first_errors(output):
    lines = [line.strip() for line in output.splitlines() if ERROR_LINE.search(line)]
    return list(dict.fromkeys(lines))[:ERROR_LINES]


@dataclass
class Result:
    ok: bool
    stdout: str
    stderr: str
    # The command itself could not be started.
    missing: bool = False


class Runner:
    """Runs the tools of a run in ENV, the environment the run made;
    LOG_PATH names the log in messages."""

    def __init__(self, env: Dict[str, str], log_path=""):
        self.env = dict(env)
        self.log_path = log_path

    def environment(self, extra=None):
        return dict(self.env, **(extra or {}))

    def run(self, command: List[str], failure: str = "", env: Optional[Dict[str, str]] = None,
            cwd: Optional[str] = None, apart: bool = False, quiet: bool = False,
            pass_fds: Sequence[int] = ()) -> Result:
        """Runs COMMAND, its output into the log (standard error apart from
        standard output when APART). When it fails and FAILURE is given,
        raises Failed with FAILURE, its first error lines and the log's
        name. ENV: what it gets besides the run's environment. QUIET: its
        standard output is not logged. PASS_FDS: descriptors it inherits,
        which it names /dev/fd/N."""
        log.debug("$ " + " ".join(shlex.quote(c) for c in command))
        try:
            child = subprocess.Popen(command, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE if apart else subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, env=self.environment(env),
                                     cwd=cwd, text=True, errors="replace", pass_fds=pass_fds)
        except OSError as error:
            if failure:
                raise Failed(f"{failure}: {command[0]}: {error.strerror}")
            return Result(False, "", error.strerror, missing=True)
        try:
            out, err = child.communicate()
        except BaseException:
            child.kill()
            child.wait()
            raise
        err = err or ""
        if out and not quiet:
            log.debug(out.rstrip("\n"))
        if err:
            log.debug(err.rstrip("\n"))
        if child.returncode != 0 and failure:
            errors = first_errors(out + "\n" + err)
            said = "".join(f"\n  {line}" for line in errors)
            raise Failed(f"{failure}{':' if said else ''}{said}"
                         f"{chr(10) if said else '; '}its messages are in {self.log_path}")
        return Result(child.returncode == 0, out, err)

    def bytes(self, command) -> Optional[bytes]:
        """COMMAND's standard output as bytes, or None when it fails (its
        messages into the log)."""
        log.debug("$ " + " ".join(shlex.quote(c) for c in command))
        try:
            result = subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL,
                                    env=self.environment())
        except OSError as error:
            log.debug(error.strerror)
            return None
        if result.stderr:
            log.debug(result.stderr.decode("utf-8", "replace").rstrip("\n"))
        return result.stdout if result.returncode == 0 else None

    def call(self, command):
        """Runs COMMAND on the terminal; returns its status."""
        log.debug("$ " + " ".join(shlex.quote(c) for c in command))
        try:
            return subprocess.call(command, stdin=subprocess.DEVNULL, env=self.environment())
        except OSError as error:
            raise Failed(f"{command[0]} cannot be run ({error.strerror})")

    def output(self, command, failure, **kw):
        """COMMAND's standard output; it must succeed."""
        return self.run(command, failure, apart=True, **kw).stdout
