#pragma once
// Waiting in tests for something that happens in another process or on the event loop: the
// Qt events keep coming meanwhile, so that the window and the registry hear their workers.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <functional>

// Processes events until `done` holds or `timeout_ms` has passed; whether it held. With a
// timeout and no condition (`done` never true) it is a pause that keeps the events coming.
inline bool wait_until(const std::function<bool()> &done, int timeout_ms, int step_ms = 20)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (done())
            return true;
        if (timer.elapsed() >= timeout_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, step_ms);
    }
}
