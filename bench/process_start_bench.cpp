// What starting a child costs: Process::start of /bin/true to its reaped end, for a child that
// ends with the program (started so that it enrols its own group before its exec) beside one that
// does not, alternating, so that both see the same machine. The descriptor limit is raised first, as
// the program's main() does: every child is then started by the launcher, which gives it back the
// limit the program was started with.
//
// Usage: process_start_bench [repetitions=300]
// Prints the median and 90th percentile of each, in milliseconds, and the parent's CPU per start.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_measure.hpp"
#include "platform/process/process.hpp"
#include "platform/rt.hpp"

namespace {

double percentile(std::vector<double> samples, double q) {
  std::sort(samples.begin(), samples.end());
  return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  proc::raise_descriptor_limit();
  std::vector<double> enrolled, plain;
  double enrolled_cpu = 0, plain_cpu = 0;
  for (int i = 0; i < repetitions * 2; ++i) {
    const bool ends_with_program = i % 2 == 0;
    proc::Options o;
    o.argv = {"/bin/true"};
    o.end_with_program = ends_with_program;
    const double cpu0 = bench::cpu_seconds();
    const auto t0 = bench::Clock::now();
    auto p = proc::Process::start(o);
    rt::run_until_complete(p.wait());
    const double ms = bench::seconds_since(t0) * 1000;
    const double cpu = (bench::cpu_seconds() - cpu0) * 1000;
    (ends_with_program ? enrolled : plain).push_back(ms);
    (ends_with_program ? enrolled_cpu : plain_cpu) += cpu;
  }
  std::printf("start to reaped end, ms (median / p90), parent CPU ms per start:\n");
  std::printf("  ends with the program: %.3f / %.3f, %.3f\n", percentile(enrolled, 0.5), percentile(enrolled, 0.9),
              enrolled_cpu / repetitions);
  std::printf("  not enrolled:          %.3f / %.3f, %.3f\n", percentile(plain, 0.5), percentile(plain, 0.9),
              plain_cpu / repetitions);
  return 0;
}
