// The --state file against a whole scan of a tree: its size per file, the
// time to make and write it, to read it back, and a start that compares
// with it against one that does not.
// Usage: state_bench TREE [RUNS] (the file goes beside TREE, as TREE.state)

#include "platform/files/heldfile.h"
#include "watcher/compare.h"
#include "watcher/paths.h"
#include "watcher/scan.h"
#include "watcher/statefile.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// The median of `runs` timings of `work`, in ms.
double Median(int runs, const std::function<void()>& work)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        work();
        ms.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: state_bench TREE [RUNS]\n");
        return 1;
    }
    const std::string root = WithTrailingSlash(argv[1]);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const TScanSettings settings{argv[1], "", true, {}, {}};
    const TWalkRequest whole{root, root.size(), true, true, WalkThreads(), nullptr};
    TDirMap tree;
    auto scan = [&] {
        tree.clear();
        WalkDirs(settings, whole, tree);
    };
    const double scanMs = Median(runs, scan);
    const int files = FileCountOf(tree);

    platform::HeldFile file;
    int error = 0;
    const std::string path = std::string(argv[1]) + ".state";
    if (file.Hold(path, error) != platform::HeldFile::Outcome::Held) {
        std::fprintf(stderr, "state_bench: %s: cannot hold it (%d)\n", path.c_str(), error);
        return 1;
    }
    // As the keeper does it: the tree's blocks made where the snapshot
    // lives, then written between the head and the end, uncopied.
    std::string bytes;
    const double encodeMs = Median(runs, [&] { bytes = EncodeStateTree(root, 1, tree, WalkThreads()); });
    const double writeMs = Median(runs, [&] {
        bytes = EncodeStateTree(root, 1, tree, WalkThreads());
        const std::string head = StateHead("s", 1), end = StateEnd(1);
        if (!file.Replace({head, bytes, end}, error))
            std::abort();
    });
    TSavedState saved;
    const double readMs = Median(runs, [&] {
        std::string in;
        std::string why;
        if (!file.Read(in, error) || !DecodeState(in, saved, why))
            std::abort();
    });
    // A start with the state: read it, scan, compare. The scan's result is
    // compared with what was read; nothing differs.
    size_t changes = 0;
    const double startWithMs = Median(runs, [&] {
        std::string in, why;
        TSavedState s;
        if (!file.Read(in, error) || !DecodeState(in, s, why))
            std::abort();
        scan();
        std::vector<TChangeRecord> changed, added;
        const TDirMap& stored = s.Trees.at(0).Dirs;
        CompareDirs(stored.begin(), stored.end(), tree, root, changed, added);
        changes = changed.size() + added.size();
    });
    std::printf("files %d\nstate bytes %zu (%.1f a file)\n", files, bytes.size(), double(bytes.size()) / files);
    std::printf("whole scan %.1f ms\n", scanMs);
    std::printf("encode %.1f ms, encode+write+fsync %.1f ms (%.1f%% of the scan)\n", encodeMs, writeMs,
                100 * writeMs / scanMs);
    std::printf("read+decode %.1f ms (%.1f%% of the scan)\n", readMs, 100 * readMs / scanMs);
    std::printf("start with state %.1f ms against %.1f ms without (%.2fx), %zu changes\n", startWithMs, scanMs,
                startWithMs / scanMs, changes);
    return 0;
}
