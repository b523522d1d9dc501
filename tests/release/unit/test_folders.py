"""The folders a run writes, on small trees of a temporary folder: what a
run takes as its work folder and its RELEASE_DIST, what a release folder
holds, which places are refused, and how many logs a work folder keeps."""
import os
import unittest
from unittest import mock

import support
from release import folders as F
from release import plan as plans
from release.errors import Refused
from test_swap import release_tree


class Work(support.TempDir):
    def work(self):
        work = F.Work(self.path("work"), 1)
        self.addCleanup(work.close)
        return work

    def test_twenty_logs_are_kept(self):
        logs = self.path("work", "logs")
        os.makedirs(logs)
        self.write(f"work/{F.WORK_MARK}", "")
        for i in range(25):
            open(os.path.join(logs, f"20260101T0000{i:02d}Z-1.log"), "w").close()
        work = self.work()
        work.take()
        names = sorted(os.listdir(logs))
        self.assertEqual(20, len(names))
        self.assertEqual("20260101T000006Z-1.log", names[0])
        self.assertIn(os.path.basename(work.log_path), names)

    def test_a_folder_of_other_files_is_refused(self):
        self.write("work/notes.txt", "mine")
        with self.assertRaises(Refused) as said:
            self.work().take()
        self.assertEqual(f"RELEASE_WORK={self.path('work')} holds what this script did not "
                         "make, so nothing there is touched: notes.txt", str(said.exception))
        self.assertEqual(["notes.txt"], os.listdir(self.path("work")))

    def test_fresh_folders_hold_nothing_of_a_run_before(self):
        work = self.work()
        work.take()
        with work.fresh("tmp", 0o700) as tmp:
            self.write("work/tmp/left.s", "a file of the run before")
        with work.fresh("tmp", 0o700) as tmp:
            self.assertEqual([], os.listdir(tmp.fd))
            self.assertEqual(0o700, os.fstat(tmp.fd).st_mode & 0o777)

    def test_release_log_names_the_runs_log(self):
        work = self.work()
        work.take()
        work.release_log()
        self.assertEqual(work.log_path, os.path.realpath(self.path("work", "release.log")))


class Dist(support.TempDir):
    def dist(self, name="dist"):
        dist = F.Dist(self.path(name), 1, locks=self.path("locks"))
        self.addCleanup(dist.close, False)
        return dist

    def foreign(self, root):
        fd = F.open_folder(root)
        try:
            return F.not_of_its_release(fd, "RELEASE_DIST")
        finally:
            os.close(fd)

    def test_what_is_not_of_its_release(self):
        release_tree(self.path("dist"), {"a/x.txt": "x\n", "b.txt": "b\n"})
        self.assertEqual([], self.foreign(self.path("dist")))
        self.write("dist/a/y.txt", "y")
        self.write("dist/b.txt", "changed")
        os.mkdir(self.path("dist/c"))
        os.symlink("b.txt", self.path("dist/link"))
        os.unlink(self.path("dist/a/x.txt"))
        # What is in the way is said without a file read.
        with mock.patch.object(F, "sha256_file", side_effect=AssertionError("read")):
            self.assertEqual(["a/y.txt (not in its SHA256SUMS)",
                              "a/x.txt (in its SHA256SUMS, not there)",
                              "c (not in its SHA256SUMS)", "link (not a file)"],
                             self.foreign(self.path("dist")))
        for name in ("a/y.txt", "c", "link"):
            os.unlink(self.path("dist", name)) if name != "c" else os.rmdir(self.path("dist/c"))
        self.write("dist/a/x.txt", "x\n")
        self.assertEqual(["b.txt (changed since it was released)"], self.foreign(self.path("dist")))

    def test_without_its_mark_every_entry_is_foreign(self):
        release_tree(self.path("dist"), {"b.txt": "b\n"})
        self.write("dist/MANIFEST", "a list of mine\n")
        with mock.patch.object(F, "sha256_file", side_effect=AssertionError("read")):
            self.assertEqual(["MANIFEST", "SHA256SUMS", "b.txt"], self.foreign(self.path("dist")))

    def test_a_missing_folder_is_made_and_goes_if_nothing_came_of_it(self):
        dist = self.dist("new/dist")
        dist.take()
        self.assertTrue(dist.created)
        self.assertEqual(dist.checked, F.identity(os.stat(self.path("new/dist"))))
        dist.close(False)
        self.assertFalse(os.path.exists(self.path("new/dist")))

    def test_what_will_not_do_as_release_dist(self):
        release_tree(self.path("shelf"), {"b.txt": "b\n"})
        self.write("shelf/notes.txt", "mine")
        os.makedirs(self.path("real"))
        os.symlink(self.path("real"), self.path("link"))
        os.makedirs(self.path("open"))
        os.chmod(self.path("open"), 0o777)
        cases = [
            ("shelf", f"RELEASE_DIST={self.path('shelf')} holds what no release of this script "
                      "made, so nothing there is touched: notes.txt (not in its SHA256SUMS). "
                      "Name a missing or empty folder, or one that holds such a release."),
            ("link", f"RELEASE_DIST={self.path('link')} is not a folder but a link or a file: "
                     "nothing there is touched"),
            ("open", f"RELEASE_DIST={self.path('open')}: {self.path('open')} can be written by "
                     "all (mode 0777, without the sticky bit), so another user could put what "
                     "they like in its place: name a folder on a path only you and root can "
                     "change"),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                with self.assertRaises(Refused) as said:
                    self.dist(name).take()
                self.assertEqual(expected, str(said.exception))

    def test_places(self):
        cases = [
            (("/src/top", "/w"), "RELEASE_DIST=/src/top is the source checkout or holds it: "
                                 "nothing there is touched"),
            (("/", "/w"), "RELEASE_DIST=/ is the source checkout or holds it: nothing there "
                          "is touched"),
            (("/d", "/src"), "RELEASE_WORK=/src is the source checkout or holds it: nothing "
                             "there is touched"),
            (("/out", "/out/work"), "RELEASE_WORK=/out/work lies inside RELEASE_DIST=/out"),
            (("/out/work/dist", "/out/work"),
             "RELEASE_DIST=/out/work/dist lies inside RELEASE_WORK=/out/work"),
            (("/out/dist", "/out/dist-work"), None),
        ]
        for (dist, work), expected in cases:
            with self.subTest(dist=dist, work=work):
                try:
                    F.refuse_places(dist, work, "/src/top", [])
                    said = None
                except Refused as error:
                    said = str(error)
                self.assertEqual(expected, said)

    def test_mount_points_with_blanks(self):
        # /proc/self/mountinfo writes a blank as \040.
        mountinfo = ("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                     "40 22 8:1 /x /srv/my\\040dist rw - ext4 /dev/sda1 rw\n"
                     "41 22 0:5 / /srv/my\\040dist/sub rw - tmpfs tmpfs rw\n"
                     "42 22 0:6 / /srv/my\\040dist2 rw - tmpfs tmpfs rw\n")
        found = plans.mount_points_at_or_under("/srv/my dist", mountinfo)
        self.assertEqual(["/srv/my dist", "/srv/my dist/sub"], found)
        self.assertEqual([], plans.mount_points_at_or_under("/srv/my", mountinfo))
        with self.assertRaises(Refused) as said:
            F.refuse_places("/srv/my dist", "/w", "/src/top", found)
        self.assertEqual("RELEASE_DIST=/srv/my dist is or holds a mount point (/srv/my dist), "
                         "which cannot be replaced: name a folder that is none",
                         str(said.exception))


class FileSystems(unittest.TestCase):
    def test_which_file_system_a_folder_is_on(self):
        mountinfo = ("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                     "30 22 0:40 / /var/lib/image rw - overlay overlay rw,lowerdir=/l\n"
                     "31 30 0:41 / /var/lib/image/tmp rw - tmpfs tmpfs rw\n"
                     "32 22 0:42 / /var/lib/image2 rw shared:5 - tmpfs tmpfs rw\n")
        for path, kind in (("/srv/x", "ext4"), ("/var/lib/image", "overlay"),
                           ("/var/lib/image/dist", "overlay"), ("/var/lib/image/tmp/d", "tmpfs"),
                           ("/var/lib/image2/d", "tmpfs")):
            with self.subTest(path=path):
                self.assertEqual(kind, plans.filesystem_of(path, mountinfo))


if __name__ == "__main__":
    unittest.main()
