"""The command line and the run: check, fetch, configure, build, install,
package, verify, publish, a line each with its time."""
import argparse
import contextlib
import os
import signal
import sys
import time
import traceback

from . import build, debian, facts as facts_module, package, plan as plans, verify
from .cache import cache_root
from .errors import Failed, Interrupted, Refused
from .facts import Facts, Project
from .folders import Dist, Work, empty_folder, identity_at, refuse_places, write_file
from .gather import Gatherer, built_rpaths, glibc_version, taken_files
from .inputs import ABI_ROWS, ABIS, DEFAULT_TRIPLES, help_text, markdown_table
from .libraries import (check_compiler, check_sysroot, check_sysroot_unchanged,
                        resolve_library, sysroot_files, write_inputs)
from .runner import Runner, log, say, setup_console
from .source import project_version, source_facts
from .swap import Stage, in_place, publish
from .tools import environment, find_toolchain, system_path
from .trust import look, walk

# glibc's 32-bit ARM EABI ports start at 2.4: needing nothing newer, the
# release starts on any EABI glibc.
GLIBC_FLOOR = (2, 4)
DESCRIPTION = """\
Builds the device release of sc_ready.cgi and its helper module: for each
32-bit ARM triple (default: %s), the
program and the helper module (headers, pkg-config file, CMake package),
built against the oldest C library Debian offers packages of (glibc's
cross packages, or musl and musl-dev of the ABI), stripped, installed as a
tree under RELEASE_DIST/<triple>/, with a tarball of each, MANIFEST (what
it was built from and what each ELF file needs), the bill of materials
(CycloneDX 1.5 JSON) and SHA256SUMS (every other file).

%s""" % (" ".join(DEFAULT_TRIPLES),
        "\n".join(f"  {a.triple:<22}{a.name}: {a.devices}" for a in ABI_ROWS))
EPILOG = """\
Everything given is checked before anything is fetched or built. One run
at a time holds RELEASE_DIST and RELEASE_WORK: a second run waits for the
first, saying which it is. The new release is made in a folder of its own
beside RELEASE_DIST and takes the previous one's place in one step, only
when it is whole and checked, and only while RELEASE_DIST holds nothing but
that previous release. The C library's packages are kept in
$XDG_CACHE_HOME/sc_ready_cgi/release/ (default ~/.cache/...), checked
against the archive's signed index at every use; remove the folder to
fetch them anew. Its tools run with the system's PATH and a home and
temporary folder of the run's own. docs/release.md has the whole of it."""


def parser():
    p = argparse.ArgumentParser(
        prog="release.sh", usage="%(prog)s [--device FILE]... [TRIPLE...]",
        description=DESCRIPTION, epilog=f"{help_text()}\n\n{EPILOG}",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--device", action="append", default=[], metavar="FILE",
                   help="a device file (TOML) of one ABI, once per device; it replaces the "
                        "library and SDK variables and the triples")
    p.add_argument("--c-library", metavar="FOLDER",
                   help="build nothing: unpack the C library of each triple, fetched and "
                        "checked as a release's, into FOLDER (missing or empty), the root "
                        "its ARM suites run on (CROSS_LIBC_ROOT)")
    p.add_argument("triples", nargs="*", metavar="TRIPLE", help=", ".join(ABIS))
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


def verify_release(plan, facts, floors, problems=()):
    """Refuses a release that needs a glibc newer than its floor, a program
    that asks for another loader than its triple's, or that needs the
    stand-in though the device's library was given; and one with the
    PROBLEMS found besides."""
    problems = list(problems)
    for target in facts.targets:
        floor = floors[target.triple]
        loader = ABIS[target.triple].loader
        given = any(lib.role == "device" and lib.who == "given" for lib in target.libraries)
        for elf in target.elf:
            if elf.interpreter and elf.interpreter != loader:
                problems.append(f"{elf.path} asks for {elf.interpreter}, not {loader}")
            if elf.newest and glibc_version(elf.newest) > floor:
                problems.append(f"{elf.path} needs {elf.newest}, newer than the device's "
                                f"glibc {'.'.join(map(str, floor))}")
            if not elf.path.endswith("/sc_ready.cgi"):
                continue
            if given and any(n.startswith("libdevice_standin") for n in elf.needed):
                problems.append(f"{target.triple}'s program needs the stand-in, "
                                "not the device's library")
            print(f"{target.triple:<20} {elf.size:7d} bytes, needs "
                  f"{elf.newest or ' '.join(elf.needed)}", flush=True)
    for problem in problems:
        print(f"FAIL: {problem}", flush=True)
    if problems:
        raise Failed(f"the release was not taken; {plan.dist} is as it was")


def check_inputs(plan, runner, probe):
    """What the tools, libraries and SDKs given are, before anything is
    fetched: the libraries read once, here."""
    for target in plan.targets:
        check_sysroot(target)
        check_compiler(runner, target, target.toolchain, probe)
        if target.device:
            resolve_library(runner, target, target.toolchain, target.device, probe,
                            plan.ldflags, device=True)
        if target.cgi:
            resolve_library(runner, target, target.toolchain, target.cgi, probe, plan.ldflags)


def write_given(plan, work, runner):
    """The inputs as they were read, in the work folder: the device files,
    and each library's files, which the build links. Returns what each
    target links by role."""
    inputs = work.fresh("inputs")
    linked = {}
    try:
        for i, (path, data) in enumerate(plan.device_files):
            write_file(inputs.fd, f"device-{i + 1}.toml", data)
        for target in plan.targets:
            linked[target.triple] = {}
            for role in ("device", "cgi"):
                library = target.device if role == "device" else target.cgi
                if not library:
                    continue
                name = f"{target.name}-{role}"
                os.mkdir(name, 0o755, dir_fd=inputs.fd)
                fd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=inputs.fd)
                try:
                    linked[target.triple][role] = write_inputs(
                        runner, target.toolchain, library, fd, os.path.join(inputs.path, name))
                finally:
                    os.close(fd)
    finally:
        inputs.close()
    return linked


def build_release(plan, run, runner):
    """The phases from fetch to verify, in the work folder; returns the
    facts, the finished tree and its time."""
    work, cache = run.work, run.cache
    commit, commit_note, commit_date = source_facts([run.dist.path, work.path], runner)
    epoch = plan.source_date if plan.source_date is not None else commit_date
    if epoch is None:
        raise Refused("no commit to take the time of the files from: set SOURCE_DATE_EPOCH")
    project = Project("sc_ready_cgi", project_version(), commit, commit_note, epoch)

    with phase("fetch"):
        work.release_log()
        with work.fresh("libc") as libc_root:
            clib = debian.fetch_c_library(plan, runner, cache, libc_root)
        write_file(work.fd, "libc-root", (clib.root + "\n").encode())
    linked = write_given(plan, work, runner)
    builds = {t.triple: os.path.join(work.path, t.triple) for t in plan.targets}
    # What an SDK's sysroot holds before anything links against it.
    sysroots = {t.triple: sysroot_files(t.sysroot) for t in plan.targets if t.sysroot}
    with phase("configure"):
        for target in plan.targets:
            work.fresh(target.triple).close()
            build.configure(runner, plan, target, builds[target.triple], clib.root,
                            linked[target.triple], epoch)
    with phase("build"):
        for target in plan.targets:
            build.build(runner, target, builds[target.triple], epoch)
        for target in plan.targets:
            check_built(target, builds[target.triple], sysroots.get(target.triple))
    tree = os.path.join(work.path, "tree")
    with phase("install"):
        work.fresh("tree").close()
        for target in plan.targets:
            build.install(runner, target, builds[target.triple], tree, epoch)
    with phase("package"):
        package.write_tarballs(tree, project, plan.targets, epoch)
        gatherer = Gatherer(runner, clib.owners)
        facts = Facts(project, [gatherer.target(plan, t, builds[t.triple], tree,
                                                clib.libc[t.triple], clib.root)
                                for t in plan.targets])
        package.write_documents(tree, facts, epoch)
        write_file(work.fd, "facts.json", facts_module.as_json(facts).encode())
    with phase("verify"):
        floors = {t.triple: glibc_floor(t, clib.libc[t.triple]) for t in plan.targets}
        verify_release(plan, facts, floors, verify.release_problems(plan.targets, tree, clib.root))
    return facts, tree, epoch


def check_built(target, build_dir, sysroot_before):
    """Refuses what the build made with an rpath, from whatever flags it
    came (the release keeps none: CMake's install would take it out
    unsaid), and a build whose SDK sysroot changed under it."""
    rpaths = built_rpaths(build_dir)
    if rpaths:
        # The program first, as built_rpaths has them.
        program, rpath = next(iter(rpaths.items()))
        raise Failed(f"the {target.triple} build gave {program} an rpath "
                     f"({':'.join(rpath)}), from COMPILER_FLAGS or LDFLAGS (a response file "
                     "too), which the release does not keep: the device finds its libraries "
                     "on its library path (-Wl,-rpath-link is for the link alone)")
    if sysroot_before is not None:
        check_sysroot_unchanged(target.sysroot_label, target.sysroot, sysroot_before,
                                taken_files(build_dir))


def need_packages(runner, targets):
    names = ["cmake", "make", "python3"]
    for target in targets:
        if not target.tool_prefix:
            names += [f"g++-{target.row.compiler}", f"binutils-{target.row.compiler}"]
    code = runner.call(["sh", "-c", '. "$1"; shift; need_packages "$@"', "sh",
                        os.path.join(plans.TOP, "scripts", "deps.sh")] + names)
    if code != 0:
        sys.exit(code)


def on_signal(signum, frame):
    raise Interrupted()


def where(error):
    """An error of the file system as a message: the file and what is wrong."""
    names = [n for n in (error.filename, error.filename2) if n is not None]
    named = " -> ".join(os.fsdecode(n) if isinstance(n, bytes) else str(n) for n in names)
    return f"{named}: {error.strerror or error}" if named else str(error.strerror or error)


class Run:
    """What a run holds, for its end: the folders it took, in the order it
    lets them go."""

    def __init__(self):
        self.work = self.dist = self.stage = self.cache = None
        # --c-library's folder while the run fills it.
        self.unpacking = None

    def last_words(self):
        if self.unpacking:
            return f"{self.unpacking} is left empty"
        return in_place(self.dist, self.stage)

    def close(self, success):
        if self.stage:
            self.stage.close()
        if self.dist:
            self.dist.close(success)
        if self.cache:
            self.cache.close()
        if self.work:
            self.work.close()


def take_work(plan, run, runner, path):
    """Takes RELEASE_WORK for the run: its log, and a home and temporary
    folder of its own for the tools, which RUNNER then runs in. Returns the
    temporary folder."""
    run.work = Work(plan.work, plan.wait)
    run.work.take()
    runner.log_path = run.work.log_path
    home, tmp = run.work.fresh("home", 0o700), run.work.fresh("tmp", 0o700)
    home.close()
    tmp.close()
    runner.env = environment(path, home.path, tmp.path, os.environ)
    return tmp.path


def check(args, run):
    """The check phase: everything given, before anything is fetched."""
    plan = plans.plan_release(args.device, args.triples, os.environ)
    top = plans.TOP
    try:
        top.encode("utf-8")
    except UnicodeEncodeError:
        raise Refused(f"the checkout's path {top!r} is not UTF-8 text, which the build needs")
    cache = cache_root(plan.cache_home)
    dist = look(plan.dist, f"RELEASE_DIST={plan.dist}")
    work = look(plan.work, f"RELEASE_WORK={plan.work}")
    look(cache, f"the cache {cache}")
    mounted = plans.mount_points_at_or_under(dist, plans.read_mountinfo())
    refuse_places(dist, work, top, mounted)
    path = system_path()
    runner = Runner(environment(path, "", "", os.environ))
    need_packages(runner, plan.targets)
    for target in plan.targets:
        target.toolchain = find_toolchain(target, runner, path)
    tmp = take_work(plan, run, runner, path)
    check_inputs(plan, runner, tmp)
    run.cache = walk(cache, f"the cache {cache}", make=True, mode=0o700)
    run.dist = Dist(plan.dist, plan.wait)
    run.dist.take()
    run.stage = Stage(run.dist)
    run.stage.make()
    built = {t.triple for t in plan.targets}
    for triple in ABIS:
        if triple not in built and identity_at(run.dist.fd, triple) is not None:
            say(f"NOTE: {plan.dist} holds the {triple} release, which goes: this run "
                f"makes {' '.join(sorted(built))} alone (name both triples to keep both)")
    return plan, runner


def unpack_c_library(args, run):
    """--c-library FOLDER: the C library of the triples, fetched and checked
    as a release's, unpacked into FOLDER; nothing is built or published."""
    plan = plans.plan_release(args.device, args.triples, os.environ)
    folder = plans.given_path(args.c_library, "")
    label = f"--c-library {folder}"
    cache = cache_root(plan.cache_home)
    look(folder, label)
    look(cache, f"the cache {cache}")
    path = system_path()
    runner = Runner(environment(path, "", "", os.environ))
    take_work(plan, run, runner, path)
    run.cache = walk(cache, f"the cache {cache}", make=True, mode=0o700)
    root = walk(folder, label, make=True)
    try:
        if os.listdir(root.fd):
            raise Refused(f"{label} is not empty: the C library goes into a folder of its own")
        run.work.release_log()
        run.unpacking = folder
        try:
            debian.fetch_c_library(plan, runner, run.cache, root)
        except BaseException:
            # It was empty, and no other user can write it: all it holds is
            # this run's.
            empty_folder(root.fd)
            raise
        run.unpacking = None
    finally:
        root.close()
    say(f"the C library of {' '.join(t.triple for t in plan.targets)} in {folder}")


def main(argv):
    setup_console()
    args = parser().parse_args(argv)
    if args.inputs_table:
        sys.stdout.write(markdown_table())
        return 0
    for held in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(held, on_signal)
    # Every folder 0755 and file 0644 or 0755, whatever the caller's umask.
    os.umask(0o022)
    debug = os.environ.get("RELEASE_DEBUG") == "1"
    run = Run()
    success = False
    plan = None
    try:
        if args.c_library is not None:
            unpack_c_library(args, run)
            return 0
        with phase("check"):
            plan, runner = check(args, run)
        facts, tree, epoch = build_release(plan, run, runner)
        with phase("publish"):
            publish(run.dist, run.stage, tree, epoch)
        success = True
        published = run.dist.names_now()
    except (Refused, Failed) as error:
        log.error(str(error))
        return 1
    except (KeyboardInterrupt, Interrupted):
        log.error(f"interrupted; {run.last_words()}")
        return 130
    except OSError as error:
        if debug:
            traceback.print_exc()
        log.error(f"{where(error)}; {run.last_words()}")
        return 1
    except Exception as error:  # noqa: BLE001 - a fault of this program's, said in a line
        if debug:
            traceback.print_exc()
        log.error(f"a fault of the release program: {type(error).__name__}: {error} "
                  f"(RELEASE_DEBUG=1 shows where); {run.last_words()}")
        return 70
    finally:
        run.close(success)
    say(f"{' '.join(published)} in {plan.dist}")
    if any(not t.device for t in plan.targets):
        say("NOTE: built with the stand-in device library, for emulated")
        say("devices and tests only. For a device image, build it with the")
        say("device's own: DEVICE_LIBRARY_ARMEL=/sdk/armel/libdevice.so "
            "DEVICE_LIBRARY_ARMHF=/sdk/armhf/libdevice.so ./scripts/release.sh")
    return 0
