"""The command line and the run: check, fetch, configure, build, install,
package, verify, publish, a line each with its time."""
import argparse
import contextlib
import os
import signal
import sys
import tempfile
import time
import traceback

from . import build, debian, facts as facts_module, package, plan as plans
from .errors import Failed, Interrupted, Refused
from .facts import Facts, Project
from .folders import Folders, publish, remove_tree, write_file
from .gather import Gatherer, glibc_version
from .inputs import ABIS, help_text, markdown_table
from .libraries import check_sysroot, resolve_library
from .runner import Runner, log, mark, say, setup_console
from .source import project_version, source_facts
from .trust import refuse_untrusted

# glibc's 32-bit ARM EABI ports start at 2.4: needing nothing newer, the
# release starts on any EABI glibc.
GLIBC_FLOOR = (2, 4)
DESCRIPTION = """\
Builds the device release of sc_ready.cgi and its helper module: for each
32-bit ARM triple (default: both), the program and the helper module
(headers, pkg-config file, CMake package), built against the oldest glibc
Debian offers cross packages of, stripped, installed as a tree under
RELEASE_DIST/<triple>/, with a tarball of each, MANIFEST (what it was built
from and what each ELF file needs), the bill of materials (CycloneDX 1.5
JSON) and SHA256SUMS (every other file).

  arm-linux-gnueabi     armel: ARMv5TE and later, soft float
  arm-linux-gnueabihf   armhf: ARMv7-A with VFP, hard float"""
EPILOG = """\
Everything given is checked before anything is fetched or built. One run
at a time holds RELEASE_DIST and RELEASE_WORK: a second run waits for the
first, saying which it is. The new release is made in a folder of its own
beside RELEASE_DIST and takes the previous one's place in one step, only
when it is whole and checked, and only while RELEASE_DIST holds nothing but
that previous release. The C library's packages are kept in
$XDG_CACHE_HOME/sc_ready_cgi/release/ (default ~/.cache/...), checked
against the archive's index at every use; remove the folder to fetch them
anew. docs/release.md has the whole of it."""


def parser():
    p = argparse.ArgumentParser(
        prog="release.sh", usage="%(prog)s [--device FILE]... [TRIPLE...]",
        description=DESCRIPTION, epilog=f"{help_text()}\n\n{EPILOG}",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--device", action="append", default=[], metavar="FILE",
                   help="a device file (TOML) of one ABI, once per device; it replaces the "
                        "library and SDK variables and the triples")
    p.add_argument("triples", nargs="*", metavar="TRIPLE", help=f"{' or '.join(ABIS)}")
    p.add_argument("--inputs-table", action="store_true", help=argparse.SUPPRESS)
    return p


@contextlib.contextmanager
def phase(name):
    """One line per phase that ends well, with its time."""
    started = time.monotonic()
    yield
    say(f"{name:<9} {time.monotonic() - started:5.1f} s")


def glibc_floor(target, libc):
    """The newest glibc the release may need: the suite's own where the
    caller named the suite the device has, else the EABI ports' first."""
    if target.suite_named and libc.glibc:
        upstream = tuple(int(n) for n in libc.glibc.split("-")[0].split(".") if n.isdigit())
        return max(GLIBC_FLOOR, upstream)
    return GLIBC_FLOOR


def verify_release(plan, facts, floors):
    """Refuses a release that needs a glibc newer than its floor, or a
    program that needs the stand-in though the device's library was given."""
    problems = []
    for target in facts.targets:
        floor = floors[target.triple]
        given = any(lib.role == "device" and lib.who == "given" for lib in target.libraries)
        for elf in target.elf:
            if elf.newest and glibc_version(elf.newest) > floor:
                problems.append(f"{elf.path} needs {elf.newest}, newer than the device's "
                                f"glibc {'.'.join(map(str, floor))}")
            if not elf.path.endswith("/sc_ready.cgi"):
                continue
            if given and any(n.startswith("libdevice_standin") for n in elf.needed):
                problems.append(f"{target.triple}'s program needs the stand-in, "
                                "not the device's library")
            print(f"{target.triple:<20} {elf.size:7d} bytes, needs {elf.newest}", flush=True)
    for problem in problems:
        print(f"FAIL: {problem}", flush=True)
    if problems:
        raise Failed(f"the release was not taken; {plan.dist} is as it was")


def check_inputs(plan, runner):
    """What the libraries and SDKs given are, before anything is fetched."""
    with tempfile.TemporaryDirectory(prefix="release-probe-") as probe:
        for target in plan.targets:
            check_sysroot(target)
            if target.device:
                resolve_library(runner, target, target.device, probe, plan.ldflags,
                                device=True)
            if target.cgi:
                resolve_library(runner, target, target.cgi, probe, plan.ldflags)


def build_release(plan, folders, runner):
    """The phases from fetch to verify, in the work folder; returns the
    facts, the finished tree and its time."""
    work = plan.work
    commit, commit_note, commit_date = source_facts(plan, runner)
    epoch = plan.source_date if plan.source_date is not None else commit_date
    if epoch is None:
        raise Refused("no commit to take the time of the files from: set SOURCE_DATE_EPOCH")
    project = Project("sc_ready_cgi", project_version(), commit, commit_note, epoch)

    with phase("fetch"):
        folders.release_log()
        clib = debian.fetch_c_library(plan, runner)
    builds = {t.triple: os.path.join(work, t.triple) for t in plan.targets}
    with phase("configure"):
        for target in plan.targets:
            build.configure(runner, plan, target, builds[target.triple], clib.root, epoch)
    with phase("build"):
        for target in plan.targets:
            build.build(runner, target, builds[target.triple], epoch)
    tree = os.path.join(work, "tree")
    with phase("install"):
        if os.path.lexists(tree):
            remove_tree(None, tree)
        os.makedirs(tree)
        for target in plan.targets:
            build.install(runner, target, builds[target.triple], tree, epoch)
    with phase("package"):
        package.write_tarballs(tree, project, plan.targets, epoch)
        gatherer = Gatherer(runner, clib.owners)
        facts = Facts(project, [gatherer.target(plan, t, builds[t.triple], tree,
                                                clib.libc[t.triple], clib.root)
                                for t in plan.targets])
        package.write_documents(tree, facts, epoch)
        write_file(None, os.path.join(work, "facts.json"),
                   facts_module.as_json(facts).encode())
    with phase("verify"):
        floors = {t.triple: glibc_floor(t, clib.libc[t.triple]) for t in plan.targets}
        verify_release(plan, facts, floors)
    return facts, tree, epoch


def need_packages(runner, targets):
    names = ["cmake", "make", "python3"]
    for target in targets:
        if not target.tool_prefix:
            names += [f"g++-{target.triple}", f"binutils-{target.triple}"]
    code = runner.call(["sh", "-c", '. "$1"; shift; need_packages "$@"', "sh",
                        os.path.join(plans.TOP, "scripts", "deps.sh")] + names)
    if code != 0:
        sys.exit(code)


def on_sigterm(signum, frame):
    raise Interrupted()


def where(error):
    """An error of the file system as a message: the file and what is wrong."""
    names = [n for n in (error.filename, error.filename2) if n is not None]
    named = " -> ".join(os.fsdecode(n) if isinstance(n, bytes) else str(n) for n in names)
    return f"{named}: {error.strerror or error}" if named else str(error.strerror or error)


def in_place(folders):
    """Which release RELEASE_DIST holds, as the last words of a run that
    ends early."""
    if folders is not None and folders.swapped:
        return "the new release is in place"
    return "the previous release is as it was"


def main(argv):
    setup_console()
    args = parser().parse_args(argv)
    if args.inputs_table:
        sys.stdout.write(markdown_table())
        return 0
    signal.signal(signal.SIGTERM, on_sigterm)
    # Every folder 0755 and file 0644 or 0755, whatever the caller's umask.
    os.umask(0o022)
    debug = os.environ.get("RELEASE_DEBUG") == "1"
    runner = Runner()
    folders = None
    success = False
    plan = None
    try:
        with phase("check"):
            plan = plans.plan_release(args.device, args.triples, os.environ)
            cache = debian.cache_root(plan.cache_home)
            for label, path in ((f"RELEASE_DIST={plan.dist}", plan.dist),
                                (f"RELEASE_WORK={plan.work}", plan.work),
                                (f"the cache {cache}", cache)):
                refuse_untrusted(label, path)
            need_packages(runner, plan.targets)
            check_inputs(plan, runner)
            folders = Folders(plan)
            folders.take_work()
            runner.log_path = folders.log_path
            folders.take_dist(os.path.join(cache, "locks"))
            folders.make_stage()
            built = {t.triple for t in plan.targets}
            for triple in ABIS:
                if triple not in built and os.path.isdir(os.path.join(plan.dist, triple)):
                    say(f"NOTE: {plan.dist} holds the {triple} release, which goes: this run "
                        f"makes {' '.join(sorted(built))} alone (name both triples to keep both)")
        facts, tree, epoch = build_release(plan, folders, runner)
        with phase("publish"):
            publish(plan, folders, tree, epoch)
        success = True
    except (Refused, Failed) as error:
        log.error(str(error))
        return 1
    except (KeyboardInterrupt, Interrupted):
        log.error(f"interrupted; {in_place(folders)}")
        return 130
    except OSError as error:
        if debug:
            traceback.print_exc()
        log.error(f"{where(error)}; {in_place(folders)}")
        return 1
    except Exception as error:  # noqa: BLE001 - a fault of this program's, said in a line
        if debug:
            traceback.print_exc()
        log.error(f"a fault of the release program: {type(error).__name__}: {error} "
                  f"(RELEASE_DEBUG=1 shows where); {in_place(folders)}")
        return 70
    finally:
        if folders:
            folders.close(success)
    mark("done")
    say(f"{' '.join(sorted(os.listdir(plan.dist)))} in {plan.dist}")
    if any(not t.device for t in plan.targets):
        say("NOTE: built with the stand-in device library, for emulated")
        say("devices and tests only. For a device image, build it with the")
        say("device's own: DEVICE_LIBRARY_ARMEL=/sdk/armel/libdevice.so "
            "DEVICE_LIBRARY_ARMHF=/sdk/armhf/libdevice.so ./scripts/release.sh")
    return 0
