// What one more line of sentrel's log costs once the log is long: the
// program's own notify handler logs a trace line, then the event loop does
// what that line left to do (the list's layout, scrolling the line into view,
// the paint), with the window shown on Qt's offscreen platform. The log is
// first filled to 1k, 10k, 50k and 100k lines.
//
//   log_bench [--benchmark_filter=...]

#include "app/alertbox.h"
#include "app/sentrel.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QTemporaryDir>

#include <cstdlib>
#include <memory>

namespace {

void Settle()
{
    // A layout is posted as a zero timer and a paint as an update request,
    // each served by a pass of its own.
    for (int Pass = 0; Pass < 3; ++Pass)
        QCoreApplication::processEvents();
}

void LogLine(TSentrel& Window, int Number)
{
    const std::string Text = "Notifier is approved " + std::to_string(Number);
    Window.VoFilesNotifierNotifyChange(Window.Notifier(), Text, 0, 0, 0, neDebug);
}

void FillLog(TSentrel& Window, int Lines)
{
    for (int I = 0; I < Lines; ++I)
        LogLine(Window, I);
}

void BM_OneMoreLogLine(benchmark::State& State)
{
    QTemporaryDir Registry;
    qputenv("SENTREL_REGISTRY_DIR", Registry.path().toLocal8Bit());
    auto Window = std::make_unique<TSentrel>();
    Window->show();
    Settle();
    const int Lines = int(State.range(0));
    FillLog(*Window, Lines);
    Settle();
    int Number = Lines;
    for (auto _ : State) {
        LogLine(*Window, Number++);
        Settle();
    }
    State.counters["lines"] = Number;
}

}  // namespace

BENCHMARK(BM_OneMoreLogLine)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Arg(100000)
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication App(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
