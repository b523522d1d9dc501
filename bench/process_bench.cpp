// Whole-process timing: runs two commands alternately (A B A B ...), each
// process started afresh as a web server starts a CGI program, and reports
// the median time of each, the median of the pairwise ratios B/A... and
// the peak resident set of each.
//
//   process_bench [--pairs N] [--warmup N] [--cpu C] [--env K=V]...
//                 [--a-functions N] [--b-functions N]
//                 --a NAME CMD... --b NAME CMD...
//
// The runner pins itself (and so every child) to CPU C, gives each child
// exactly the --env variables, standard input from /dev/null and standard
// output to /dev/null. --a-functions N gives A N more variables whose
// values are function definitions (HTTP_X_F1="() { :; }", ...), as the
// headers of a hostile request would; --b-functions the same for B.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Command {
  std::string name;
  std::vector<std::string> argv;
  int functions = 0;
};

struct Sample {
  double ms;
  long max_rss_kb;
};

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 +
         static_cast<double>(t.tv_nsec) / 1e6;
}

Sample run_once(const Command &c, const std::vector<std::string> &env) {
  std::vector<char *> argv, envp;
  std::vector<std::string> args = c.argv, vars = env;
  for (int i = 1; i <= c.functions; ++i)
    vars.push_back("HTTP_X_F" + std::to_string(i) + "=() { :; }");
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto &v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  const double start = now_ms();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double ms = now_ms() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", c.name.c_str(), status);
    std::exit(1);
  }
  return {ms, usage.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv) {
  int pairs = 20, warmup = 3, cpu = -1;
  std::vector<std::string> env;
  Command a, b;
  Command *current = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pairs" && i + 1 < argc) {
      pairs = std::atoi(argv[++i]);
    } else if (arg == "--warmup" && i + 1 < argc) {
      warmup = std::atoi(argv[++i]);
    } else if (arg == "--cpu" && i + 1 < argc) {
      cpu = std::atoi(argv[++i]);
    } else if (arg == "--env" && i + 1 < argc) {
      env.push_back(argv[++i]);
    } else if ((arg == "--a-functions" || arg == "--b-functions") &&
               i + 1 < argc) {
      (arg == "--a-functions" ? a : b).functions = std::atoi(argv[++i]);
    } else if ((arg == "--a" || arg == "--b") && i + 1 < argc) {
      current = arg == "--a" ? &a : &b;
      current->name = argv[++i];
    } else if (current) {
      current->argv.push_back(arg);
    } else {
      std::fprintf(stderr,
                   "usage: see the comment at the top of process_bench.cpp\n");
      return 2;
    }
  }
  if (a.argv.empty() || b.argv.empty() || pairs < 1) {
    std::fprintf(stderr, "need --a NAME CMD... and --b NAME CMD...\n");
    return 2;
  }
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
      std::perror("sched_setaffinity");
  }

  for (int i = 0; i < warmup; ++i) {
    run_once(a, env);
    run_once(b, env);
  }
  std::vector<double> ta, tb, ratio;
  long rss_a = 0, rss_b = 0;
  for (int i = 0; i < pairs; ++i) {
    const Sample sa = run_once(a, env);
    const Sample sb = run_once(b, env);
    ta.push_back(sa.ms);
    tb.push_back(sb.ms);
    ratio.push_back(sb.ms / sa.ms);
    rss_a = std::max(rss_a, sa.max_rss_kb);
    rss_b = std::max(rss_b, sb.max_rss_kb);
  }
  std::printf("%-28s median %8.3f ms  peak RSS %6ld KiB\n", a.name.c_str(),
              median(ta), rss_a);
  std::printf("%-28s median %8.3f ms  peak RSS %6ld KiB\n", b.name.c_str(),
              median(tb), rss_b);
  std::printf("%-28s %.3fx (median of %d pairwise ratios %s / %s)\n", "ratio",
              median(ratio), pairs, b.name.c_str(), a.name.c_str());
  return 0;
}
