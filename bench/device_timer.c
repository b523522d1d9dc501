/* Times whole requests inside the emulated device: each request through
 * the device's own httpd on its loopback, from connect to the server's
 * close, as a page's request costs the device.
 *
 *   device_timer [-r] [-x] PORT ROUNDS WARMUP LABEL=PATH[@BYTES]...
 *
 * Each round asks every PATH once, in the order given, so that programs
 * compared side by side alternate A B A B; with -x every other round takes
 * them in the reverse order, so that half the pairs start with each. A
 * PATH with @BYTES is a POST of a text/plain body of that many bytes,
 * written as fast as the server takes it. Prints, for each label, the
 * median in microseconds and, for each label after the first, the median
 * of its pairwise ratios to the first; with -r also every sample, as
 * "sample: ROUND LABEL MICROSECONDS".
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

static int write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* One request, with a body of `bytes` when it is not negative; the time it
 * took, or -1 when it could not be made. */
static double request(int port, const char *path, long bytes) {
  static char body[16384];
  char buffer[4096];
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((unsigned short)port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int n =
      bytes < 0
          ? snprintf(buffer, sizeof buffer,
                     "GET %s HTTP/1.0\r\nHost: device\r\n\r\n", path)
          : snprintf(buffer, sizeof buffer,
                     "POST %s HTTP/1.0\r\nHost: device\r\n"
                     "Content-Type: text/plain\r\nContent-Length: %ld\r\n\r\n",
                     path, bytes);
  if (n < 0 || (size_t)n >= sizeof buffer) return -1;
  if (body[0] == '\0') memset(body, 'x', sizeof body);

  const double start = now_us();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int failed = connect(fd, (struct sockaddr *)&to, sizeof to) != 0 ||
               write_all(fd, buffer, (size_t)n) != 0;
  for (long left = bytes; !failed && left > 0;) {
    const size_t piece = left < (long)sizeof body ? (size_t)left : sizeof body;
    failed = write_all(fd, body, piece) != 0;
    left -= (long)piece;
  }
  if (failed) {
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
  int raw = 0, alternate = 0;
  for (; argc > 1 && argv[1][0] == '-'; --argc, ++argv) {
    if (strcmp(argv[1], "-r") == 0)
      raw = 1;
    else if (strcmp(argv[1], "-x") == 0)
      alternate = 1;
    else
      break;
  }
  if (argc < 5) {
    fprintf(stderr,
            "usage: %s [-r] [-x] PORT ROUNDS WARMUP LABEL=PATH[@BYTES]...\n",
            argv[0]);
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
  long bytes[MAX_PATHS];
  for (int p = 0; p < paths; ++p) {
    labels[p] = argv[4 + p];
    char *eq = strchr(labels[p], '=');
    if (eq == NULL) return 2;
    *eq = '\0';
    targets[p] = eq + 1;
    char *at = strchr(targets[p], '@');
    bytes[p] = -1;
    if (at != NULL) {
      *at = '\0';
      bytes[p] = atol(at + 1);
    }
  }

  for (int r = -warmup; r < rounds; ++r) {
    for (int i = 0; i < paths; ++i) {
      const int p = alternate && (r & 1) ? paths - 1 - i : i;
      const double t = request(port, targets[p], bytes[p]);
      if (t < 0) {
        printf("timer: %s could not be asked\n", targets[p]);
        return 1;
      }
      if (r >= 0) {
        times[p][r] = t;
        if (raw) printf("sample: %d %s %.0f\n", r, labels[p], t);
      }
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
