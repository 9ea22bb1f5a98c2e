/*
 * Runs a model under Qt's model checker, so every signal it sends is checked and any warning fails
 * the test when the watch is destroyed. Four spies count the change signals. Members are built in
 * declaration order, so the message handler is in place before the tester's first check and is
 * restored at destruction.
 */
#pragma once
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

namespace velmora::test {

// A list model under QAbstractItemModelTester, whose complaints fail the test, with spies on the
// steps it reports.
template <class Model>
struct ModelWatch {
    Model model;
    QtMessageHandler previous = qInstallMessageHandler(collect);
    QAbstractItemModelTester tester{&model, QAbstractItemModelTester::FailureReportingMode::Warning};
    QSignalSpy inserted{&model, &QAbstractItemModel::rowsInserted};
    QSignalSpy removed{&model, &QAbstractItemModel::rowsRemoved};
    QSignalSpy changed{&model, &QAbstractItemModel::dataChanged};
    QSignalSpy reset{&model, &QAbstractItemModel::modelReset};

    // The warning list is static and shared by every watch, so leftovers from an earlier one are
    // dropped here.
    ModelWatch() { warnings().clear(); }
    ~ModelWatch() {
        qInstallMessageHandler(previous);
        EXPECT_TRUE(warnings().isEmpty()) << warnings().join("\n").toStdString();
    }
    void clearSpies() {
        for (QSignalSpy* s : {&inserted, &removed, &changed, &reset}) s->clear();
    }
    // Counts signals since construction or the last clearSpies. For example, one insert plus one
    // dataChanged gives 2.
    int steps() const { return int(inserted.count() + removed.count() + changed.count() + reset.count()); }
    QStringList column(int role) const {
        QStringList out;
        for (int r = 0; r < model.rowCount(); ++r) out << model.data(model.index(r), role).toString();
        return out;
    }

    static QStringList& warnings() {
        static QStringList w;
        return w;
    }
    static void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && type != QtInfoMsg) warnings() << text;
    }
};

} // namespace velmora::test
