"""The release's files beside its trees: a reproducible tarball of each
tree, MANIFEST, the bill of materials and SHA256SUMS."""
import gzip
import io
import os
import tarfile

from . import render
from .errors import Failed
from .folders import sha256_file, write_file


def tree_files(tree):
    """Every file below TREE, by path relative to it, in name order."""
    found = []
    for top, dirs, files in os.walk(tree):
        dirs.sort()
        for name in sorted(files):
            path = os.path.relpath(os.path.join(top, name), tree)
            if "\n" in path or "\\" in path:
                raise Failed(f"{path!r}: a name SHA256SUMS cannot carry")
            found.append(path)
    return sorted(found)


def tarball(tree_parent, triple, epoch):
    """The tree as a reproducible tarball: ustar, members in name order,
    owner and group 0, the source date, gzip without a name or time."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        def add(rel):
            path = os.path.join(tree_parent, rel)
            info = tar.gettarinfo(path, arcname=rel)
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            info.mtime = epoch
            info.mode = 0o755 if info.isdir() or info.mode & 0o111 else 0o644
            if info.isdir():
                tar.addfile(info)
                for name in sorted(os.listdir(path)):
                    add(os.path.join(rel, name))
            else:
                with open(path, "rb") as f:
                    tar.addfile(info, f)
        add(triple)
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, compresslevel=9, mtime=0) as gz:
        gz.write(raw.getvalue())
    return out.getvalue()


def write_tarballs(tree, project, targets, epoch):
    for target in targets:
        write_file(None, os.path.join(tree, render.tarball_name(project, target.triple)),
                   tarball(tree, target.triple, epoch))


def write_documents(tree, facts, epoch):
    """MANIFEST and the bill from FACTS, then SHA256SUMS of every file;
    every file of the top folder carries the source date."""
    write_file(None, os.path.join(tree, "MANIFEST"), render.manifest(facts).encode())
    write_file(None, os.path.join(tree, render.bom_name(facts.project)),
               render.bom_text(facts).encode())
    for name in os.listdir(tree):
        if os.path.isfile(os.path.join(tree, name)):
            os.chmod(os.path.join(tree, name), 0o644)
            os.utime(os.path.join(tree, name), (epoch, epoch))
    sums = "".join(f"{sha256_file(os.path.join(tree, p))}  {p}\n" for p in tree_files(tree))
    write_file(None, os.path.join(tree, "SHA256SUMS"), sums.encode())
    os.utime(os.path.join(tree, "SHA256SUMS"), (epoch, epoch))
    os.utime(tree, (epoch, epoch))
