// Random numbers from 1 to 10,000,000 over the C library's rand().
#include "system_internal.h"
#include "text_helpers.h"

#include <cstdlib>

namespace random_number {

// r * 10^7 * 2^-31 in double precision, in that order: scaling by a power
// of two is exact, and the truncation gives floor(r * 10^7 / 2^31) for
// every r up to 2^31 - 1. The scale is 2^-31 whatever RAND_MAX is.
int from_rand(int r) {
  return static_cast<int>(static_cast<double>(r) * 10000000.0 * 0x1p-31) + 1;
}

}  // namespace random_number

int Get_Random_Number() { return random_number::from_rand(std::rand()); }
