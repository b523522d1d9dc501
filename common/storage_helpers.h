/* Storage helpers of the web interface: the share table, share and mount
 * paths, reserved folders, disk device names.
 *
 * A helper that finds nothing writes the "null" marker: the four characters
 * "null" and a NUL, five bytes; the bytes behind them are left as they were.
 *
 * The share table, "/etc/shared_name", has one line per share:
 *
 *   Volume_1 = HD_a2
 *   USBDisk1 = Disk_1
 *
 * the share name, one blank, "=", a blank, the share directory: a volume
 * directory name ("HD_a2" to "HD_d2", under "/mnt/HD/") or a USB disk's
 * directory (under "/mnt/USB/"). It is read afresh at every call. Anything
 * but a regular file there (missing, unreadable, a directory, a FIFO)
 * counts as a table that cannot be opened; nothing waits on it.
 *
 * Translate_Share_Path and Scsi_To_Disk_Name call the device's support
 * library, which refers to USB_LES_STATUS, a variable of the program's: a
 * program linking the module defines it once, in C or C++ alike.
 *
 *   #include <webhelpers/storage_helpers.h>
 *   int USB_LES_STATUS = 0;
 */
#ifndef COMMON_STORAGE_HELPERS_H
#define COMMON_STORAGE_HELPERS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The device library's status word, defined by the program (above), never
 * read or written by the module. device_lib.h declares it too, for the
 * program of the web interface, which includes both.
 */
extern int USB_LES_STATUS; /* NOLINT(readability-redundant-declaration) */

/* share_table.cpp */

/* Get_Volume_Count
 *
 * Counts the share table lines that stand for an internal volume: those
 * holding both "HD_" and "Volume_". The table is read in pieces of at most
 * 127 characters, each tested by itself. Returns 0 when the table cannot be
 * opened; prints nothing.
 *
 *   int volumes = Get_Volume_Count();  // 2 for a table of Volume_1, Volume_2
 */
int Get_Volume_Count(void);

/* Lookup_Share
 *
 * Resolves `share_path` (a share name, optionally "/" and a path inside the
 * share) through the share table line of the share name (the text before
 * the first "/"): the first line whose share name is exactly that name, or
 * where no line's is, the first line that contains it anywhere, so that a
 * partial name ("Vol") resolves too; an empty name matches the first line.
 * `result` receives, followed by the rest of the path (the first "/" on):
 *   mode 0: the share name as the table spells it (the text of the line up
 *           to the character before its first "=");
 *   mode 1: the share's mount root: "/mnt/HD/HD_a2" to "/mnt/HD/HD_d2" for
 *           a line whose text after "=" holds that volume directory name,
 *           otherwise "/mnt/USB/" (share name holding "USB") or "/mnt/HD/"
 *           followed by the share directory of a line that reads share
 *           name, "=", share directory.
 * "null" when no line matches, the matched line has no "=" or starts with
 * one, mode 1 finds no volume directory name and the line is not share
 * name, "=", share directory, or `mode` is neither 0 nor 1. When the table
 * cannot be opened, prints "open file error " and a line feed on standard
 * output and leaves `result` untouched.
 * Table lines longer than 79 characters are read as pieces of 79, each a
 * line of its own. `share_path` may be of any length; `result` must hold
 * the result and its NUL, which never take more than the length of
 * `share_path` plus 90 bytes.
 *
 *   Lookup_Share("Volume_1/a", r, 1);  // r is "/mnt/HD/HD_a2/a", also
 *                                      // after a line "Volume_10 = HD_b2"
 */
void Lookup_Share(const char *share_path, char *result, int mode);

/* share_path.cpp */

/* Translate_Share_Path
 *
 * Translates between a mount path and a share path through the share
 * table line of the search key (ends cleaned by LIB_Clean_End_Character), a
 * line being split at white space into share name, "=", share directory:
 * the first line whose share directory (direction 0) or share name
 * (direction 1) is exactly the key, or where no line's is, the first line
 * that contains the key anywhere.
 *   direction 0: `path` is a mount path. Under "/mnt/USB/" (the first 8
 *     characters hold "USB") the key is the first non-empty component after
 *     "/mnt/USB/", and the path inside the share what follows it and the
 *     one character behind it. Otherwise the key is the 5 characters after
 *     "/mnt/HD/", whatever follows them, and the path inside is what comes
 *     after the character behind those 5: "/mnt/HD/HD_a2x/y" gives
 *     "Volume_1//y". "/mnt/HD/" alone gives the empty key, which the first
 *     line holds: it is the one line read, and its share name and "/" are
 *     the result. The result is the share name, or for a path other
 *     than the mount root, the share name, "/" and the path inside.
 *   direction 1: `path` is a share path; the key is its first non-empty
 *     component, the path inside what follows it and the one character
 *     behind it. The result is the mount root ("/mnt/USB/" and the share
 *     directory when the share name holds "USB", else "/mnt/HD/" and it), or
 *     for a path other than the share name, the mount root, "/" and the path
 *     inside.
 * An empty `path` writes nothing. "null" when no line matches, the matched
 * line's second token is not "=", no key can be taken (a path of nothing but
 * "/" after its prefix), or `direction` is neither 0 nor 1.
 * When the table cannot be opened, prints "open file error " and a line
 * feed on standard output and leaves `result` untouched.
 * Table lines longer than 79 characters are read as pieces of 79, each a
 * line of its own. `path` may be of any length; `result` must hold the
 * result and its NUL, which never take more than the length of `path` plus
 * 90 bytes.
 *
 *   Translate_Share_Path("/mnt/HD/HD_a2/a/b", r, 0);  // r is "Volume_1/a/b"
 */
void Translate_Share_Path(const char *path, char *result, int direction);

/* reserved_folder.cpp */

/* Is_Reserved_Folder
 *
 * Returns 1 when `path` is exactly one of the 44 reserved folder paths,
 * "/mnt/HD/HD_" and a volume letter "a" to "d", "2/" and one of the names
 * "Nas_Prog", ".AppleDouble", ".AppleDB", ".DS_Store", ".bin",
 * ".AppleDesktop", "Network Trash Folder", "lost+found", "Ajaxpf",
 * ".!@#$recycle", ".!@$mmc"; otherwise 0. No normalisation, case matters.
 *
 *   Is_Reserved_Folder("/mnt/HD/HD_b2/lost+found");  // 1
 */
int Is_Reserved_Folder(const char *path);

/* disk_name.cpp */

/* Scsi_To_Disk_Name
 *
 * Rewrites the SCSI host name in `name` ("scsi0", "scsi1") in place into its
 * disk device name ("sda", "sdb") by the channel code of
 * LIB_Get_DEV_Channel, asked once and only when `name` contains "scsi":
 *   code 1: scsi0 -> sda    code 2: scsi1 -> sdb    code 3: scsi1 -> sda
 *   code 4: scsi0 -> sdb    code 5: scsi0 -> sda, any other -> sdb
 *   code 6: scsi1 -> sda, any other -> sdb
 * Everything else gives "null". Writes 4 bytes ("sda", "sdb") or 5
 * ("null") over the start of `name`, which must hold at least 5 bytes.
 *
 *   char n[8] = "scsi0";  Scsi_To_Disk_Name(n);  // "sda" under code 1
 */
void Scsi_To_Disk_Name(char *name);

#ifdef __cplusplus
}
#endif

#endif
