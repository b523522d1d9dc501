// Helper benchmarks, each beside the floor it is measured against:
//   Count_Process_By_Name       vs  pgrep -c -x, with 300 extra processes
//   the share table helpers      vs  one open, read and close of the table
//   Html_Escape, Space_To_Nbsp,
//   Escape_Shell_String          vs  memcpy of their output's length
// After the runs, the ratios are printed against their targets.
#include "share_table.h"
#include "storage_helpers.h"
#include "text_helpers.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A share table as a device with four volumes and two USB disks has it.
const char kTable[] =
    "Volume_1 = HD_a2\nVolume_2 = HD_b2\nVolume_3 = HD_c2\nVolume_4 = HD_d2\n"
    "USBDisk1_1 = usb1_1\nUSBDisk2_1 = usb2_1\nPublic = HD_a2\nMedia = HD_b2\n";

std::string table_path() {
  static std::string path;
  if (path.empty()) {
    char name[] = "/tmp/bench_share_table.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0 || write(fd, kTable, sizeof kTable - 1) < 0) std::abort();
    close(fd);
    path = name;
  }
  return path;
}

void BM_ShareTableFloor(benchmark::State &state) {
  const std::string path = table_path();
  char buffer[4096];
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY);
    benchmark::DoNotOptimize(read(fd, buffer, sizeof buffer));
    close(fd);
  }
}
BENCHMARK(BM_ShareTableFloor);

void BM_GetVolumeCount(benchmark::State &state) {
  const std::string path = table_path();
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
  for (auto _ : state)
    benchmark::DoNotOptimize(share_table::volume_count(path.c_str()));
}
BENCHMARK(BM_GetVolumeCount);

void BM_LookupShare(benchmark::State &state) {
  const std::string path = table_path();
  char result[256];
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
  for (auto _ : state) {
    share_table::lookup(path.c_str(), "Volume_4/music/a.mp3", result, 1);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_LookupShare);

void BM_TranslateSharePath(benchmark::State &state) {
  const std::string path = table_path();
  char result[256];
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
  for (auto _ : state) {
    share_table::translate(path.c_str(), "/mnt/USB/usb2_1/photos/b.jpg", result,
                           0);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_TranslateSharePath);

// A file name as users write them: mostly letters, a few specials.
const std::string kName =
    "Holiday photos 2026 (Tom & Anna's) - \"best\" <final> copy #2 "
    "[edited].jpg";

template <void (*Helper)(const char *, char *)>
void BM_Text(benchmark::State &state) {
  char out[1024];
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
  for (auto _ : state) {
    Helper(kName.c_str(), out);
    benchmark::DoNotOptimize(out);
  }
}
void shell_escape(const char *source, char *out) {
  Escape_Shell_String(out, source);
}
BENCHMARK(BM_Text<Html_Escape>)->Name("BM_HtmlEscape");
BENCHMARK(BM_Text<Space_To_Nbsp>)->Name("BM_SpaceToNbsp");
BENCHMARK(BM_Text<shell_escape>)->Name("BM_EscapeShellString");

// memcpy of as many bytes as the helper writes.
template <void (*Helper)(const char *, char *)>
void BM_Copy(benchmark::State &state) {
  char out[1024];
  Helper(kName.c_str(), out);
  const std::size_t n = std::strlen(out) + 1;
  char copy[1024];
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
  for (auto _ : state) {
    benchmark::DoNotOptimize(out);
    std::memcpy(copy, out, n);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Copy<Html_Escape>)->Name("BM_HtmlEscapeMemcpy");
BENCHMARK(BM_Copy<Space_To_Nbsp>)->Name("BM_SpaceToNbspMemcpy");
BENCHMARK(BM_Copy<shell_escape>)->Name("BM_EscapeShellStringMemcpy");

// A few hundred extra processes under a name of their own, for the time
// of the process count benchmarks.
class ExtraProcesses {
 public:
  explicit ExtraProcesses(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_NAME, "bench_extra", 0, 0, 0);
        for (;;) pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~ExtraProcesses() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

int extra_count() {
  const char *n = std::getenv("BENCH_EXTRA_PROCESSES");
  return n ? std::atoi(n) : 300;
}

void BM_CountProcessByName(benchmark::State &state) {
  const ExtraProcesses extra(extra_count());
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
  for (auto _ : state)
    benchmark::DoNotOptimize(Count_Process_By_Name("bench_extra"));
}
BENCHMARK(BM_CountProcessByName)->UseRealTime();

void BM_Pgrep(benchmark::State &state) {
  const ExtraProcesses extra(extra_count());
  char arg0[] = "pgrep", arg1[] = "-c", arg2[] = "-x", arg3[] = "bench_extra";
  char *argv[] = {arg0, arg1, arg2, arg3, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "pgrep", &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("pgrep cannot be started");
      break;
    }
    waitpid(pid, nullptr, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_Pgrep)->UseRealTime();

// Collects each benchmark's time per iteration, then prints the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keyed by the benchmark's name; of repetitions, the median is kept.
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
        continue;
      times_[run.run_name.str()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-44s %8s  %s\n", "ratio", "measured", "target");
    ratio("BM_CountProcessByName/real_time", "BM_Pgrep/real_time",
          "<= 0.25 (4x faster)", 0.25);
    ratio("BM_GetVolumeCount", "BM_ShareTableFloor", "<= 1.5", 1.5);
    ratio("BM_LookupShare", "BM_ShareTableFloor", "<= 1.5", 1.5);
    ratio("BM_TranslateSharePath", "BM_ShareTableFloor", "<= 1.5", 1.5);
    ratio("BM_HtmlEscape", "BM_HtmlEscapeMemcpy", "<= 2", 2);
    ratio("BM_SpaceToNbsp", "BM_SpaceToNbspMemcpy", "<= 2", 2);
    ratio("BM_EscapeShellString", "BM_EscapeShellStringMemcpy", "<= 2", 2);
  }

 private:
  void ratio(const std::string &a, const std::string &b, const char *target,
             double limit) {
    if (!times_.count(a) || !times_.count(b)) return;
    const double r = times_[a] / times_[b];
    std::printf("%-44s %8.2f  %s %s\n", (a + " / " + b).c_str(), r, target,
                r <= limit ? "met" : "MISSED");
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::remove(table_path().c_str());
  return 0;
}
