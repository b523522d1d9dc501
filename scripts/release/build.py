"""Configure, build and install each target through the CMake presets, in
the environment the run made: the caller's compiler and make variables
count for nothing; the compiler flags a device file gives and LDFLAGS are
the only flags from outside, and both are recorded. The tools are the
target's, by absolute path; the libraries given are the run's own copies
of what it read."""
import os
import stat

from .errors import Failed
from .plan import TOP
from .runner import mark


def configure_env(target, plan, epoch):
    """What configure sees besides the allow-list: CMake takes CFLAGS,
    CXXFLAGS and LDFLAGS as its flags' first values."""
    env = {"SOURCE_DATE_EPOCH": str(epoch)}
    if target.compiler_flags:
        env["CFLAGS"] = env["CXXFLAGS"] = target.compiler_flags
    if plan.ldflags:
        env["LDFLAGS"] = plan.ldflags
    return env


def configure_command(target, build, libc_root, linked):
    """LINKED: what the build links of each library given, by role
    (device, cgi): the run's copies."""
    chain = target.toolchain
    command = ["cmake", "-S", TOP, "--preset", target.name, "-B", build,
               f"-DDEVICE_LIBRARY={';'.join(linked.get('device', []))}",
               f"-DCGI_LIBRARY={';'.join(linked.get('cgi', []))}",
               f"-DCROSS_PREFIX={chain.prefix}", f"-DCMAKE_AR={chain.ar}",
               f"-DCMAKE_RANLIB={chain.ranlib}", f"-DCMAKE_STRIP={chain.strip}",
               # What the link takes in, for the bill of materials.
               "-DCMAKE_EXE_LINKER_FLAGS_RELEASE=-Wl,-Map=link.map",
               "-DCMAKE_SHARED_LINKER_FLAGS_RELEASE=-Wl,-Map=link.map"]
    if target.device:
        command.append(f"-DDEVICE_LIBRARY_LINK_NAME={target.device.link_name}")
    if target.sysroot:
        command.append(f"-DCROSS_SYSROOT={target.sysroot}")
    elif target.libc == "musl":
        # Debian's musl packages, unpacked as they install.
        command.append(f"-DCROSS_LIBC_ROOT={libc_root}")
    else:
        command.append(f"-DCROSS_LIBC_ROOT={libc_root}/usr/{target.triple}")
    return command


def configure(runner, plan, target, build, libc_root, linked, epoch):
    mark(f"configure: {target.triple}")
    runner.run(configure_command(target, build, libc_root, linked),
               f"the {target.triple} build could not be configured",
               env=configure_env(target, plan, epoch))


def build(runner, target, build_dir, epoch):
    mark(f"build: {target.triple}")
    # As many jobs as the run may use of the machine (taskset, a container).
    runner.run(["cmake", "--build", build_dir, "-j", str(len(os.sched_getaffinity(0)))],
               f"the {target.triple} build failed", env={"SOURCE_DATE_EPOCH": str(epoch)})


def install(runner, target, build_dir, tree, epoch):
    root = os.path.join(tree, target.triple)
    components = ["program", "development"] + ([] if target.device else ["device_standin"])
    for component in components:
        runner.run(["cmake", "--install", build_dir, "--strip", "--component", component],
                   f"installing {component} for {target.triple} failed",
                   env={"DESTDIR": root, "SOURCE_DATE_EPOCH": str(epoch)})
    normalise(root, epoch)


def normalise(tree, epoch):
    """One mode and one time for every file, whatever the umask and clock."""
    for top, dirs, files in os.walk(tree, topdown=False):
        for name in files:
            path = os.path.join(top, name)
            st = os.lstat(path)
            if not stat.S_ISREG(st.st_mode):
                raise Failed(f"the install made {path}, which is not a file")
            os.chmod(path, 0o755 if st.st_mode & 0o111 else 0o644)
            os.utime(path, (epoch, epoch))
        for name in dirs:
            os.chmod(os.path.join(top, name), 0o755)
            os.utime(os.path.join(top, name), (epoch, epoch))
    os.chmod(tree, 0o755)
    os.utime(tree, (epoch, epoch))
