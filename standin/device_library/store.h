// The stand-in device library keeps its values in a directory of small
// files, one decimal int each, that a person, a test or a script can set:
//
//   $DEVICE_STORE_DIR/ipc_<group>_<item>   read by LIB_Get_IPC_int
//   $DEVICE_STORE_DIR/dev_channel          read by LIB_Get_DEV_Channel
//   $DEVICE_STORE_DIR/calls                if present, every call appends
//                                          one line naming it (with the two
//                                          ints for LIB_Get_IPC_int)
//
// An unset or empty DEVICE_STORE_DIR means kDefaultStoreDir, a folder that
// only root can make (in /run), so that no other user can make it first and
// fill it. The store trusts only its owner: a folder owned by a user other
// than the program's (its effective user) or root, or writable by group or
// others, is not read at all, as if it were missing. An entry is read
// whole, never through a symbolic link, and counts only as a regular file
// of one link (no hard link to elsewhere) owned by the program's user or
// root, of fewer than 64 bytes, holding an optional "-", 1 to 10 decimal
// digits and then nothing but blanks and line ends (no "+", no NUL, no
// leading blank), within an int of 32 bits. Anything else counts as
// absent: LIB_Get_IPC_int then stores nothing and returns -1, and
// LIB_Get_DEV_Channel returns 0, a code that names no channel. A trace file
// that is not such a file (a link, a FIFO, another user's) is not written.
//
// A reader may come at any moment: set an entry by renaming a whole file
// into place (echo 5 > .new && mv .new ipc_13_1), never by rewriting it,
// which a reader can catch empty.
#ifndef STANDIN_DEVICE_LIBRARY_STORE_H
#define STANDIN_DEVICE_LIBRARY_STORE_H

namespace devstore {

// A build may name another default (the tests do, to have one of their own).
#ifdef DEVICE_STORE_DEFAULT_DIR
constexpr const char *kDefaultStoreDir = DEVICE_STORE_DEFAULT_DIR;
#else
constexpr const char *kDefaultStoreDir = "/run/device-store";
#endif

}  // namespace devstore

#endif
