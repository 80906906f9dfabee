// Time to watch every directory of a tree with the sub-tree on: from the
// root's start to the end of the set-up, as the event loop learns of it.
// Usage: notifier_setup TREE [RUNS]

#include "platform/files/shellnotifier.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: notifier_setup TREE [RUNS]\n");
        return 1;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<double> ms;
    int watches = 0;
    for (int i = 0; i < runs; ++i) {
        TShellChangeNotifier n;
        n.setOnChange([](TObject*) {});
        n.setWatchSubTree(true);
        QElapsedTimer t;
        t.start();
        bool over = false;
        n.setOnSetUp([&] { over = true; });
        n.setRoot(argv[1]);
        while (!over && n.Watching())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        ms.push_back(t.nsecsElapsed() / 1e6);
        watches = n.WatchCount();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%.3f\n", ms[ms.size() / 2]);
    std::fprintf(stderr, "notifier_setup: %d directories watched, median %.1f ms over %d runs\n", watches,
                 ms[ms.size() / 2], runs);
    return 0;
}
