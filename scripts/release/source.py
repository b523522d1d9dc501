"""What the sources are: the project's version, and the commit and time
they were taken from."""
import os
import re

from .plan import TOP


def source_facts(written, runner, top=TOP):
    """The commit the sources are: their own checkout's (not that of a
    repository that merely holds the tree), or the one `git archive` wrote
    into scripts/source-commit, or none; with a note and its time. WRITTEN:
    the folders the run writes, which are no change of the checkout."""
    def git(*args):
        # The checkout is this program's own: trusting its git
        # configuration trusts nothing more than running it already does.
        return runner.run(["git", "-c", f"safe.directory={top}", "-C", top] + list(args),
                          apart=True)

    here = git("rev-parse", "--show-toplevel") if os.path.exists(os.path.join(top, ".git")) \
        else None
    if here and here.ok and here.stdout.strip() == top:
        commit = git("rev-parse", "HEAD").stdout.strip()
        date = int(git("log", "-1", "--format=%ct").stdout.strip())
        # What this run writes inside the checkout is no change of it.
        outside = [f":(exclude){os.path.relpath(p, top)}"
                   for p in written if p.startswith(top + "/")]
        dirty = git("status", "--porcelain", "--", ".", *outside).stdout.strip()
        return commit, " (with uncommitted changes)" if dirty else "", date
    with open(os.path.join(top, "scripts", "source-commit"), encoding="utf-8") as f:
        text = f.read()
    commit = re.search(r"^commit ([0-9a-f]{40})$", text, re.M)
    date = re.search(r"^date ([0-9]+)$", text, re.M)
    if commit and date:
        return commit.group(1), " (as git archive recorded it)", int(date.group(1))
    return None, "", None


def project_version(top=TOP):
    with open(os.path.join(top, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(sc_ready_cgi VERSION ([0-9.]+)", f.read()).group(1)
