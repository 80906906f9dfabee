// What one glob costs on names made to be hard for a matcher that tries
// every way a star could take its share:
//   Stars/N      "*a*a*a*a*a*a*a*a*a*a*b" against N 'a's and ".txt", the name
//                of a file anyone who can write in the tree can make;
//   StarStar/N   "**/a/**/a/**/a/**/a/**/b" against N directories "a/" deep
//                and a last name "c";
//   Plain/N      "*.txt" against the same N 'a's and ".txt", for scale.
// Only Plain matches. On one core of the development machine, in µs a match
// (before: each star tried every share; after: only the last one is):
//                      N = 20     32        60         200
//   Stars     before       3,967  724,569   > 180 s    -
//             after        0.027  0.032     0.045      0.131
//   StarStar  before       116    -         25,145     9,358,814
//             after        0.073  -         0.242      0.763
//
//   glob_bench [--benchmark_filter=Stars/60]

#include "watcher/gitignore.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void Run(benchmark::State& State, const std::string& Pattern, const std::string& Name, bool Expected)
{
    for (auto _ : State) {
        const bool matched = WildMatch(Pattern, Name);
        benchmark::DoNotOptimize(matched);
        if (matched != Expected) {
            State.SkipWithError("wrong answer");
            break;
        }
    }
    State.counters["name bytes"] = double(Name.size());
}

void BM_Stars(benchmark::State& State)
{
    Run(State, "*a*a*a*a*a*a*a*a*a*a*b", std::string(size_t(State.range(0)), 'a') + ".txt", false);
}

void BM_StarStar(benchmark::State& State)
{
    std::string path;
    for (int64_t i = 0; i < State.range(0); ++i)
        path += "a/";
    Run(State, "**/a/**/a/**/a/**/a/**/b", path + "c", false);
}

void BM_Plain(benchmark::State& State)
{
    Run(State, "*.txt", std::string(size_t(State.range(0)), 'a') + ".txt", true);
}

}  // namespace

BENCHMARK(BM_Stars)->Arg(20)->Arg(24)->Arg(28)->Arg(32)->Arg(60)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StarStar)->Arg(20)->Arg(30)->Arg(40)->Arg(60)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Plain)->Arg(60)->Arg(200)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
