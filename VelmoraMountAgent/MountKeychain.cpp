/*
 * Stores, reads and removes connection passwords in the user's keyring through QtKeychain, running
 * each job to its end on one keyring thread while the caller waits. The free functions wrap one
 * job each. KeychainPasswords adds the engine's rules on top of them: an empty password means
 * delete, the agent falls back to items saved under the application's service and copies them, and
 * the agent's deletions clear both services. Without a QCoreApplication no job runs: reads find
 * nothing and writes report an error.
 */
#include "VelmoraMountAgent/MountKeychain.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <climits>
#include <mutex>
#include <qt6keychain/keychain.h>
#include <unistd.h>

#include "VelmoraMountAgent/MountEngineLog.h"

namespace velmora::mount::keychain {

void keepProcessWhenSessionBusCloses(); // SessionBus.cpp

namespace {
// QtKeychain runs one job at a time through a queue that lives on the thread of its first use, so
// every job runs on this one thread, which lives as long as the process.
QObject* keyringContext() {
    // Built once on first call, with the language's thread-safe static initialization; neither the
    // thread nor the context object is ever deleted, so later jobs queued to the context find the
    // same event loop.
    static QObject* context = [] {
        auto* thread = new QThread;
        thread->setObjectName("velmora-keyring");
        thread->start();
        auto* c = new QObject;
        // Moving the object makes invokeMethod calls on it run on the keyring thread's event loop.
        c->moveToThread(thread);
        return c;
    }();
    return context;
}

// Runs `job` to its end on the keyring thread and answers its error code.
template <class Configure, class Finish>
void runOnKeyringThread(Configure configure, Finish finish) {
    if (!QCoreApplication::instance()) return; // no event loops without an application object
    // BlockingQueuedConnection makes the caller wait until the lambda returns on the keyring
    // thread, which keeps the by-reference captures of configure, finish and the callers' locals
    // valid.
    QMetaObject::invokeMethod(
        keyringContext(),
        [&] {
            auto* job = configure();
            // Without auto-delete the job outlives its finished signal, so finish can still read
            // its error and data; it is deleted by hand below.
            job->setAutoDelete(false);
            // With no plain-text fallback, a job fails when no keyring is available instead of
            // storing the secret elsewhere.
            job->setInsecureFallback(false);
            bool done = false;
            QEventLoop loop;
            QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
                done = true;
                loop.quit();
            });
            job->start();
            // If finished fired during start(), done is already set, and entering exec would wait
            // for a quit that never comes.
            if (!done) loop.exec();
            // The keyring's client holds its bus connection from its first call on.
            keepProcessWhenSessionBusCloses();
            finish(job);
            delete job;
        },
        Qt::BlockingQueuedConnection);
}
} // namespace

bool isAgentProcess() {
    char buf[PATH_MAX];
    // readlink does not terminate the buffer, so the path is built from the n bytes it reports; a
    // failed or empty read counts as not the agent.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return false;
    std::string path(buf, size_t(n));
    // Linux appends this suffix to the link when the running executable's file was removed or
    // replaced; stripping it keeps the name comparable.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is compared.
    return path.substr(path.rfind('/') + 1) == "VelmoraMountAgent";
}

const std::string& service() {
    static const std::string s = isAgentProcess() ? agentService : appService;
    return s;
}

std::optional<std::string> readPassword(const Uuid& id, const std::string& service) {
    std::optional<std::string> out;
    runOnKeyringThread(
        [&] {
            auto* job = new QKeychain::ReadPasswordJob(QString::fromStdString(service));
            job->setKey(QString::fromStdString(id.toString()));
            return job;
        },
        [&](QKeychain::ReadPasswordJob* job) {
            // Any error, including an item that does not exist, leaves out empty, so callers
            // cannot tell absence from failure.
            if (job->error() == QKeychain::NoError) out = job->textData().toStdString();
        });
    return out;
}

int writePassword(const std::string& password, const Uuid& id, const std::string& service) {
    // Starts as OtherError so that a call whose job never ran, because no QCoreApplication exists,
    // reports a failure rather than 0.
    int error = QKeychain::OtherError;
    runOnKeyringThread(
        [&] {
            auto* job = new QKeychain::WritePasswordJob(QString::fromStdString(service));
            job->setKey(QString::fromStdString(id.toString()));
            job->setTextData(QString::fromStdString(password));
            return job;
        },
        [&](QKeychain::WritePasswordJob* job) { error = int(job->error()); });
    return error;
}

void deleteItem(const Uuid& id, const std::string& service) {
    runOnKeyringThread(
        [&] {
            auto* job = new QKeychain::DeletePasswordJob(QString::fromStdString(service));
            job->setKey(QString::fromStdString(id.toString()));
            return job;
        },
        [](QKeychain::DeletePasswordJob*) {});
}

} // namespace velmora::mount::keychain

namespace velmora::mount {

KeychainPasswords::KeychainPasswords(bool agent)
    : agent_(agent), service_(agent ? keychain::agentService : keychain::appService) {}

std::optional<std::string> KeychainPasswords::password(const Uuid& id) {
    if (auto p = keychain::readPassword(id, service_)) return p;
    // Only the agent falls back to the application's service, and an item found there is copied
    // into the agent's own service.
    if (agent_) return adoptAppPassword(id);
    return std::nullopt;
}

void KeychainPasswords::storePassword(const std::optional<std::string>& password, const Uuid& id) {
    // A missing or empty password is a request to remove the item; for the agent that also removes
    // the application's copy.
    if (!password || password->empty()) {
        deletePassword(id);
        return;
    }
    // The keyring replaces an item with the same attributes: update and add are one call.
    int error = keychain::writePassword(*password, id, service_);
    if (error != 0)
        mountEngineLog("keychain: FAILED to store " + id.toString() + " in " + service_ + " (" + std::to_string(error) +
                       ")");
}

void KeychainPasswords::deletePassword(const Uuid& id) {
    keychain::deleteItem(id, service_);
    // Clearing the application's item as well keeps password() from adopting the removed value
    // back on the next read.
    if (agent_) keychain::deleteItem(id, keychain::appService);
}

std::optional<std::string> KeychainPasswords::adoptAppPassword(const Uuid& id) {
    auto app = keychain::readPassword(id, keychain::appService);
    if (!app) return std::nullopt;
    // The application's item is left in place. An empty stored text would take storePassword's
    // delete path and, for the agent, remove the item from both services.
    storePassword(app, id);
    // Reading the value back confirms the copy. The log line appears only on a match, but the
    // application's value is returned either way.
    if (keychain::readPassword(id, service_) == app)
        mountEngineLog("keychain: adopted " + id.toString() + " into " + service_);
    return app;
}

} // namespace velmora::mount
