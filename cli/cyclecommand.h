#pragma once

// --exec: the user's command, run once per cycle that reported something.

#include <QObject>

#include <cstdio>
#include <string>

class TCycleCommand : public QObject {
    Q_OBJECT

public:
    // Command goes to /bin/sh -c as it stands; errors are told on `err`.
    TCycleCommand(std::string Command, std::FILE* err, QObject* Parent = nullptr);

    // Runs the command with Input on its standard input and SENTREL_EVENTS
    // set to Events, and returns when it has ended. The event loop is served
    // meanwhile, so the watchers go on taking notifications; a call made
    // then (another watcher's cycle) waits until this run has ended.
    void Run(const std::string& Input, int Events);

signals:
    void Ended();

private:
    std::string FCommand;
    std::FILE* FErr;
    bool FRunning = false;
};
