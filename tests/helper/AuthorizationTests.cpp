/*
 * Checks the helper's authorization rules: who counts as an administrator, what a caller may do to
 * another process on its own, and what facts can be read about a live process. The first test
 * makes an account of its own and switches its sudo membership between calls, so each answer must
 * reflect the group as it stands at that moment. The second runs authorizeProcess over a table of
 * targets and actions. It then changes one fact at a time on a target that is otherwise allowed,
 * to show which targets are critical even for administrators. The third reads the test's own
 * process and expects no facts for pid 0 or -1.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <unistd.h>

#include "tests/helper/HelperProcess.h"
#include "tests/support/TestUsers.h"
#include "tests/support/TestSupport.h"
#include "us_orlent_Velmora_helper/Authorization.h"

using namespace velmora;
using namespace velmora::helper;

TEST(Authorization, AdministratorsAreRootAndMembersOfSudoReadAtEachCall) {
    // An account of this test's own, so that changing its groups disturbs no other test.
    auto uid = test::ensureUser("velmora-promoted", {"sudo"});
    ASSERT_TRUE(uid);
    // Membership is cleared first, so the first checks below always meet a non-member, whatever an
    // earlier run left behind.
    ASSERT_TRUE(test::setGroupMember("velmora-promoted", "sudo", false));
    group* sudo = getgrnam("sudo");
    ASSERT_TRUE(sudo);
    const gid_t sudoGid = sudo->gr_gid;
    // The second field is the group the peer runs with, as the sudoGid case shows. Group 100 is
    // not sudoGid here, so only the sudo member list can make this account an administrator.
    const Peer promoted{*uid, 100, 1};
    EXPECT_TRUE(isAdministrator(Peer{0, 0, 1}));
    EXPECT_FALSE(isAdministrator(Peer{test::nobodyUid(), test::nobodyGid(), 1}));
    EXPECT_FALSE(isAdministrator(Peer{4242, 4242, 1}));   // no account at all
    EXPECT_TRUE(isAdministrator(Peer{4242, sudoGid, 1})); // running with the group itself
    EXPECT_FALSE(isAdministrator(promoted));
    ASSERT_TRUE(test::setGroupMember("velmora-promoted", "sudo", true));
    EXPECT_TRUE(isAdministrator(promoted)); // no cached answer
    // Administrator actions follow membership directly: once the account is in sudo, writing an
    // image is permitted.
    EXPECT_TRUE(mayPerform(promoted, AdminAction::writeImage));
    ASSERT_TRUE(test::setGroupMember("velmora-promoted", "sudo", false));
    EXPECT_FALSE(isAdministrator(promoted));
    // Taking the account out of sudo withdraws the right again on the very next call.
    EXPECT_FALSE(mayPerform(promoted, AdminAction::eraseDisk));
    EXPECT_EQ(administratorOnlyText(AdminAction::eraseDisk), "Only an administrator can erase a drive.");
}

// What a caller may do alone follows kill(2) and setpriority(2): a program it started that
// became another user (set-user-ID) can still be signalled, not reniced or looked into.
TEST(Authorization, TheCallersOwnRightsFollowTheKernelsRules) {
    const uid_t me = 4242, other = 4343;
    const Peer caller{me, me, 1};
    // Builds a target with a fixed pid and executable, so that only the three user ids vary
    // between cases.
    auto facts = [&](uid_t real, uid_t effective, uid_t saved) {
        ProcessFacts f;
        f.pid = 99999;
        f.realUid = real;
        f.effectiveUid = effective;
        f.savedUid = saved;
        f.executable = "/usr/bin/some-program";
        return f;
    };
    struct Case {
        const char* what;
        ProcessFacts target;
        ProcessAction action;
        bool administrator;
        Verdict verdict;
    };
    // A target whose real uid is the caller's but whose effective and saved uids belong to another
    // user may still be signalled and reniced, but its figures may not be read. Raising priority
    // below zero needs an administrator even on the caller's own process.
    std::vector<Case> cases = {
        {"own, signal", facts(me, me, me), ProcessAction::signal, false, Verdict::allowed},
        {"own, renice", facts(me, me, me), ProcessAction::renice, false, Verdict::allowed},
        {"own, figures", facts(me, me, me), ProcessAction::readFigures, false, Verdict::allowed},
        {"own, below 0", facts(me, me, me), ProcessAction::raisePriority, false, Verdict::notPermitted},
        {"own, below 0, administrator", facts(me, me, me), ProcessAction::raisePriority, true, Verdict::allowed},
        {"set-user-ID, signal", facts(me, other, other), ProcessAction::signal, false, Verdict::allowed},
        {"set-user-ID, renice", facts(me, other, other), ProcessAction::renice, false, Verdict::allowed},
        {"set-user-ID, figures", facts(me, other, other), ProcessAction::readFigures, false, Verdict::notPermitted},
        {"other's, signal", facts(other, other, other), ProcessAction::signal, false, Verdict::notPermitted},
        {"other's, renice", facts(other, other, other), ProcessAction::renice, false, Verdict::notPermitted},
        {"other's, figures", facts(other, other, other), ProcessAction::readFigures, false, Verdict::notPermitted},
        {"other's, administrator", facts(other, other, other), ProcessAction::signal, true, Verdict::allowed},
        {"root's, signal", facts(0, 0, 0), ProcessAction::signal, false, Verdict::notPermitted},
    };
    // Each case prints its label on failure, so a broken row can be told apart from the others.
    for (auto& c : cases) EXPECT_EQ(authorizeProcess(caller, c.administrator, c.action, c.target), c.verdict) << c.what;

    // Critical for everyone, administrators included.
    auto critical = [&](auto change) {
        // The starting target is the caller's own process, which an administrator may signal. Any
        // critical verdict therefore comes from the single change applied.
        auto f = facts(me, me, me);
        change(f);
        return authorizeProcess(caller, true, ProcessAction::signal, f);
    };
    EXPECT_EQ(critical([](ProcessFacts& f) { f.pid = 1; }), Verdict::critical);
    EXPECT_EQ(critical([](ProcessFacts& f) { f.pid = getpid(); }), Verdict::critical);
    EXPECT_EQ(critical([](ProcessFacts& f) { f.kernelThread = true; }), Verdict::critical);
    EXPECT_EQ(critical([](ProcessFacts& f) { f.executable.clear(); }), Verdict::critical);
    EXPECT_EQ(critical([](ProcessFacts& f) { f.executable = "/usr/lib/velmora/velmora-launcher"; }), Verdict::critical);
    EXPECT_EQ(critical([](ProcessFacts& f) { f.executable = "/usr/sbin/gdm3"; }), Verdict::critical);
    EXPECT_EQ(critical([](ProcessFacts& f) { f.executable = "/usr/sbin/lightdm"; }), Verdict::critical);
    EXPECT_EQ(critical([&](ProcessFacts& f) { f.loginUid = other; }), Verdict::critical); // another user's session
    EXPECT_EQ(critical([&](ProcessFacts& f) { f.loginUid = me; }), Verdict::allowed);     // the caller's own
}

TEST(Authorization, FactsOfARealProcess) {
    // The result is optional-like: it is empty when facts cannot be had, as the checks for pid 0
    // and -1 expect.
    auto self = processFacts(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->realUid, getuid());
    EXPECT_EQ(self->effectiveUid, geteuid());
    EXPECT_FALSE(self->kernelThread);
    EXPECT_EQ(self->executable, test::selfExecutable());
    EXPECT_FALSE(processFacts(0));
    EXPECT_FALSE(processFacts(-1));
}
