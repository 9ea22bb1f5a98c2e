#pragma once
// Qt and helper doubles shared by the Trash tests of the app side.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include "Velmora/Trash/HelperTrashClient.h"
#include "Velmora/Trash/Trasher.h"
#include "platform/Json.h"

namespace velmora::test {

// The process's QCoreApplication, made on first use.
inline QCoreApplication& qtApp() {
    static int argc = 1;
    static char name[] = "trash-tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    return *QCoreApplication::instance();
}

template <class T>
T run(QCoro::Task<T> task) {
    qtApp();
    return QCoro::waitFor(task);
}
inline void run(QCoro::Task<void> task) {
    qtApp();
    QCoro::waitFor(task);
}

// What a scenario child reports back of a TrashResult.
inline json::Json resultJson(const TrashResult& r) {
    json::Json out;
    out["failed"] = json::Json::object();
    for (auto& [path, reason] : r.failed) out["failed"][path] = reason;
    out["moved"] = json::Json::array();
    for (auto& i : r.succeeded) out["moved"].push_back(i.path);
    return out;
}

// A helper client that answers as told: not ready, refusing, or claiming moves it did not make.
class FakeHelper : public HelperTrashClient {
public:
    enum class Mode { notReady, refuses, claimsAll, moves };
    explicit FakeHelper(Mode m, std::function<void(const std::string&)> mover = {})
        : mode(m), mover_(std::move(mover)) {}
    bool isHelperReady() const override { return mode != Mode::notReady; }
    QCoro::Task<std::set<std::string>> moveToTrash(std::vector<std::string> paths, double timeout) override {
        calls.push_back(paths);
        lastTimeout = timeout;
        std::set<std::string> moved;
        if (mode == Mode::notReady || paths.empty()) co_return moved;
        if (mode == Mode::claimsAll) co_return std::set<std::string>(paths.begin(), paths.end());
        if (mode == Mode::moves)
            for (auto& p : paths) {
                mover_(p);
                moved.insert(p);
            }
        co_return moved;
    }
    Mode mode;
    std::vector<std::vector<std::string>> calls;
    double lastTimeout = 0;

private:
    std::function<void(const std::string&)> mover_;
};

} // namespace velmora::test
