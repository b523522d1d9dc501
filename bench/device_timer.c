/* Times whole requests inside the emulated device: each request through
 * the device's own httpd on its loopback, from connect to the server's
 * close, as a page's request costs the device.
 *
 *   device_timer PORT ROUNDS WARMUP LABEL=PATH...
 *
 * Each round asks every PATH once, in the order given, so that programs
 * compared side by side alternate A B A B. Prints, for each label, the
 * median in microseconds and, for each label after the first, the median
 * of its pairwise ratios to the first.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_PATHS 8
#define MAX_ROUNDS 1000

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

/* One request; the time it took, or -1 when it could not be made. */
static double request(int port, const char *path) {
  char buffer[4096];
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int n = snprintf(buffer, sizeof buffer,
                         "GET %s HTTP/1.0\r\nHost: device\r\n\r\n", path);
  if (n < 0 || (size_t)n >= sizeof buffer) return -1;

  const double start = now_us();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr *)&to, sizeof to) != 0 ||
      write(fd, buffer, (size_t)n) != n) {
    close(fd);
    return -1;
  }
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
  close(fd);
  return now_us() - start;
}

static int by_value(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static double median(double *values, int count) {
  qsort(values, (size_t)count, sizeof *values, by_value);
  return count % 2 ? values[count / 2]
                   : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s PORT ROUNDS WARMUP LABEL=PATH...\n", argv[0]);
    return 2;
  }
  const int port = atoi(argv[1]);
  const int rounds = atoi(argv[2]);
  const int warmup = atoi(argv[3]);
  const int paths = argc - 4;
  if (paths > MAX_PATHS || rounds < 1 || rounds > MAX_ROUNDS) return 2;
  static double times[MAX_PATHS][MAX_ROUNDS];
  char *labels[MAX_PATHS];
  char *targets[MAX_PATHS];
  for (int p = 0; p < paths; ++p) {
    labels[p] = argv[4 + p];
    char *eq = strchr(labels[p], '=');
    if (eq == NULL) return 2;
    *eq = '\0';
    targets[p] = eq + 1;
  }

  for (int r = -warmup; r < rounds; ++r) {
    for (int p = 0; p < paths; ++p) {
      const double t = request(port, targets[p]);
      if (t < 0) {
        printf("timer: %s could not be asked\n", targets[p]);
        return 1;
      }
      if (r >= 0) times[p][r] = t;
    }
  }

  /* The ratios first: the medians sort the times in place. */
  static double ratios[MAX_ROUNDS];
  double ratio[MAX_PATHS];
  for (int p = 0; p < paths; ++p) {
    for (int r = 0; r < rounds; ++r) ratios[r] = times[p][r] / times[0][r];
    ratio[p] = median(ratios, rounds);
  }
  for (int p = 0; p < paths; ++p)
    printf("timer: %-24s median %9.0f us  ratio to %s %.3f\n", labels[p],
           median(times[p], rounds), labels[0], ratio[p]);
  return 0;
}
