#pragma once
// Work run on the thread pool whose result is handed back to a main-thread object (dropped when
// the object is gone first).
#include <QFutureWatcher>
#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

namespace velmora {

template <class Work, class Done>
void runInBackground(QObject* owner, Work work, Done done) {
    using Result = decltype(work());
    auto* w = new QFutureWatcher<Result>(owner);
    QObject::connect(w, &QFutureWatcherBase::finished, owner, [w, done = std::move(done)] {
        w->deleteLater();
        done(w->result());
    });
    w->setFuture(QtConcurrent::run(std::move(work)));
}

} // namespace velmora
