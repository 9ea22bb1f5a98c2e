// velmora-process-action CONTROL SOCKET LAUNCHER HELPER PID ACTION: the process list of a user, run
// as that user: samples the table, then quits PID (ACTION quit), force quits it (kill) or sets its
// priority band (high, normal, low) with the helper the test's launcher serves as the fallback, and
// prints the notice and what the activity log recorded.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "Velmora/Core/AuditLog.h"
#include "Velmora/Services/HelperManager.h"
#include "Velmora/SystemScreens/ProcessListModel.h"

using namespace velmora;

int main(int argc, char** argv) {
    if (argc != 7) return 64;
    QCoreApplication app(argc, argv);
    const std::string control = argv[1], socket = argv[2], launcher = argv[3], helperExe = argv[4];
    const int pid = std::atoi(argv[5]);
    const std::string action = argv[6];
    HelperManager helper({std::make_shared<ipc::ServiceManager>(control, ipc::PeerRequirement{{launcher}, uid_t(0)}),
                          socket,
                          ipc::PeerRequirement{{launcher, helperExe}, uid_t(0)},
                          {}});
    helper.refreshStatus();
    AuditLog audit;
    ProcessListModel list;
    list.setHelper(&helper);
    list.setAudit(&audit);
    list.setDisplay("");
    QCoro::waitFor(list.reloadProcesses());
    bool reloaded = false;
    list.onReloaded = [&] { reloaded = true; };
    if (action == "quit" || action == "kill")
        list.endProcess(pid, action == "kill");
    else
        list.changePriority(pid, QString::fromStdString(action));
    QElapsedTimer t;
    t.start();
    while (!reloaded && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    std::printf("helper: %s\n", helper.state().text().c_str());
    std::printf("notice: %s\n", list.notice().toStdString().c_str());
    std::printf("logged: %s\n", audit.entries().empty() ? "nothing" : audit.entries().front().outcome.c_str());
    if (!audit.entries().empty()) std::printf("path: %s\n", audit.entries().front().path.c_str());
    return 0;
}
