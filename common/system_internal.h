// The working parts of the system helpers of text_helpers.h, which call
// them with the device's own /proc and rand(); tests pass their own.
#ifndef COMMON_SYSTEM_INTERNAL_H
#define COMMON_SYSTEM_INTERNAL_H

namespace process_count {

// Count_Process_By_Name over the process directory `proc`, whose message
// names it: "Can't open " and `proc`.
int count(const char *proc, const char *name);

}  // namespace process_count

namespace random_number {

// The number that Get_Random_Number gives for rand() value `r`.
int from_rand(int r);

}  // namespace random_number

#endif
