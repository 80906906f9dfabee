// What a cycle costs in one directory of N files when it looks at k changed
// names one by one, against a listing of the whole directory: the figures
// behind the engine's choice of one or the other (kMostNamesShare). With
// few names the fixed part of a look by name (the merge with what was
// stored) hides the cost of each: the share is telling at a few thousand
// files and below.
// Usage: names_bench DIR (an empty directory on the disk to measure; files
// are made in it and removed).

#include "watcher/engine.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The median time of a cycle that finds `k` new files, then of one that
// finds them gone, in microseconds.
double CycleMicros(TSnapshotEngine& engine, const TScanSettings& settings, const std::string& dir, int k,
                   bool byName)
{
    std::vector<std::string> names;
    for (int i = 0; i < k; ++i)
        names.push_back("new" + std::to_string(100000 + i));
    TDirtyPart part{dir + "/", false};
    if (byName)
        part.Names = names;
    std::vector<double> took;
    for (int round = 0; round < 41; ++round) {
        for (const bool make : {true, false}) {
            for (const std::string& name : names) {
                if (make)
                    std::ofstream(dir + "/" + name);
                else
                    fs::remove(dir + "/" + name);
            }
            QElapsedTimer clock;
            clock.start();
            engine.Cycle(settings, {part}, false, nullptr);
            engine.Store();
            took.push_back(clock.nsecsElapsed() / 1e3);
        }
    }
    std::nth_element(took.begin(), took.begin() + took.size() / 2, took.end());
    return took[took.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: names_bench DIR\n");
        return 2;
    }
    const std::string base = fs::absolute(argv[1]).string();
    std::printf("%8s %12s %12s %12s %9s %10s %6s\n", "files", "16 by name", "64 by name", "64 listed", "ns/name",
                "ns/listed", "share");
    for (const int n : {100, 300, 1000, 10000, 100000}) {
        const std::string dir = base + "/n" + std::to_string(n);
        fs::create_directories(dir);
        for (int i = 0; i < n; ++i)
            std::ofstream(dir + "/old" + std::to_string(i));
        TScanSettings settings{base, "", true};
        TSnapshotEngine engine;
        engine.Load(settings, nullptr);
        engine.Store();
        const double few = CycleMicros(engine, settings, dir, 16, true);
        const double many = CycleMicros(engine, settings, dir, 64, true);
        const double listed = CycleMicros(engine, settings, dir, 64, false);
        // A look by name costs about perName a name, the listing perEntry
        // an entry: for names of files already there, the share of the
        // directory past which the listing costs less.
        const double perName = (many - few) / 48;
        const double perEntry = listed / (n + 64);
        std::printf("%8d %10.1fus %10.1fus %10.1fus %9.0f %10.0f %6.2f\n", n, few, many, listed, perName * 1e3,
                    perEntry * 1e3, perEntry / perName);
        fs::remove_all(dir);
    }
    return 0;
}
