// The stand-in device library keeps its values in a directory of small
// files, one decimal int each, that a person, a test or a script can set:
//
//   $DEVICE_STORE_DIR/ipc_<group>_<item>   read by LIB_Get_IPC_int
//   $DEVICE_STORE_DIR/dev_channel          read by LIB_Get_DEV_Channel
//   $DEVICE_STORE_DIR/calls                if present, every call appends
//                                          one line naming it (with the two
//                                          ints for LIB_Get_IPC_int)
//
// An unset or empty DEVICE_STORE_DIR means kDefaultStoreDir. A value that is
// missing, not a regular file, or not a decimal int that fits in 32 bits counts
// as absent: LIB_Get_IPC_int then stores nothing and returns -1, and
// LIB_Get_DEV_Channel returns 0, a code that names no channel.
#ifndef STANDIN_DEVICE_LIBRARY_STORE_H
#define STANDIN_DEVICE_LIBRARY_STORE_H

namespace devstore {

// A build may name another default (the tests do, to have one of their own).
#ifdef DEVICE_STORE_DEFAULT_DIR
constexpr const char *kDefaultStoreDir = DEVICE_STORE_DEFAULT_DIR;
#else
constexpr const char *kDefaultStoreDir = "/tmp/device-store";
#endif

}  // namespace devstore

#endif
