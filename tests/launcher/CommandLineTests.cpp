/*
 * Checks parseCommandLine, which turns the launcher's arguments into a std::variant holding either
 * a CommandLine or an error sentence. Serving is the default mode and gathers the control socket,
 * the registry path, trusted clients and a map of named services, each with a socket, an
 * executable and its own arguments. The words approve and deny switch mode and take a service name
 * next. The first test covers the accepted forms and the second fixes the exact sentence for each
 * kind of refusal.
 */
#include <gtest/gtest.h>

#include "launcher/CommandLine.h"

using namespace velmora::launcher;

TEST(LauncherCommandLine, AcceptsWhatTheServiceManagerAndTheToolsPass) {
    // The first --service-arg for h comes before h's --service, and is still attached to h, so
    // binding arguments to services cannot depend on where the declaration stands.
    auto parsed = parseCommandLine({"--control", "/t/launcher.sock", "--registry", "/t/reg.json", "--service-arg",
                                    "h=--trust-client", "--service", "h=/t/h.sock=/t/bin/h", "--service-arg",
                                    "h=/t/app", "--service-arg", "h=", "--trust-client", "/t/app", "--service",
                                    "other=/t/o.sock=/t/bin/o=x"});
    // On failure the variant holds the error sentence, which is printed to explain the failure.
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << std::get<std::string>(parsed);
    auto& c = std::get<CommandLine>(parsed);
    EXPECT_EQ(c.mode, CommandLine::Mode::serve);
    EXPECT_EQ(c.controlPath, "/t/launcher.sock");
    EXPECT_EQ(c.registryPath, "/t/reg.json");
    EXPECT_EQ(c.trustedClients, std::vector<std::string>{"/t/app"});
    ASSERT_EQ(c.services.size(), 2u);
    EXPECT_EQ(c.services["h"].socket, "/t/h.sock");
    EXPECT_EQ(c.services["h"].executable, "/t/bin/h");
    // In the order given, wherever they stand; an empty argument is an argument.
    EXPECT_EQ(c.services["h"].args, (std::vector<std::string>{"--trust-client", "/t/app", ""}));
    // A --service value is split at its first two '=' only, so the executable keeps any later '=';
    // --service-arg likewise splits at its first '=', which is how "h=" yields an empty argument.
    EXPECT_EQ(c.services["other"].executable, "/t/bin/o=x");

    // No arguments at all is valid: serve mode with no control path set and no services.
    auto none = std::get<CommandLine>(parseCommandLine({}));
    EXPECT_FALSE(none.controlPath);
    EXPECT_TRUE(none.services.empty());

    // The verb comes first and options such as --control may follow the service name.
    auto approve = std::get<CommandLine>(parseCommandLine({"approve", "us.orlent.Velmora.helper", "--control", "/c"}));
    EXPECT_EQ(approve.mode, CommandLine::Mode::approve);
    EXPECT_EQ(approve.serviceName, "us.orlent.Velmora.helper");
    EXPECT_EQ(approve.controlPath, "/c");
    EXPECT_EQ(std::get<CommandLine>(parseCommandLine({"deny", "x"})).mode, CommandLine::Mode::deny);
    // user stays off unless --user is given.
    EXPECT_FALSE(approve.user);

    // The per-user launcher: a flag without a value, anywhere among the options.
    auto user = std::get<CommandLine>(parseCommandLine({"--control", "/c", "--user", "--registry", "/r"}));
    // --user takes no value, so the following --registry is still read as an option of its own.
    EXPECT_TRUE(user.user);
    EXPECT_EQ(user.controlPath, "/c");
    EXPECT_EQ(user.registryPath, "/r");
    // --user is also accepted after the verb and its service name.
    EXPECT_TRUE(std::get<CommandLine>(parseCommandLine({"deny", "x", "--user"})).user);
}

TEST(LauncherCommandLine, RefusesBadCommandLinesWithASentence) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // An empty value counts as no value; a --service needs a non-empty name, socket and
    // executable; a name may be declared only once; a --service-arg must name a declared service;
    // and approve or deny refuse serving options and extra words, including serve, which is no
    // verb.
    std::vector<Case> cases = {
        {{"--verbose"}, "Unknown argument \"--verbose\"."},
        {{"serve"}, "Unknown argument \"serve\"."},
        {{"--control"}, "--control needs a value."},
        {{"--registry", ""}, "--registry needs a value."},
        {{"--control", "/c", "--trust-client"}, "--trust-client needs a value."},
        {{"--service", "h=/s"}, "--service takes NAME=SOCKET=EXECUTABLE, not \"h=/s\"."},
        {{"--service", "=/s=/e"}, "--service takes NAME=SOCKET=EXECUTABLE, not \"=/s=/e\"."},
        {{"--service", "h=/s="}, "--service takes NAME=SOCKET=EXECUTABLE, not \"h=/s=\"."},
        {{"--service", "h==/e"}, "--service takes NAME=SOCKET=EXECUTABLE, not \"h==/e\"."},
        {{"--service", "h=/a=/e", "--service", "h=/b=/e"}, "The service h is declared twice."},
        {{"--service-arg", "h"}, "--service-arg takes NAME=ARG, not \"h\"."},
        {{"--service-arg", "=x"}, "--service-arg takes NAME=ARG, not \"=x\"."},
        {{"--service", "h=/s=/e", "--service-arg", "g=x"}, "--service-arg names g, which no --service declares."},
        {{"approve"}, "approve needs the name of a service."},
        {{"deny", "--control", "/c"}, "deny needs the name of a service."},
        {{"approve", "h", "--service", "h=/s=/e"}, "--service applies only when serving, not to approve or deny."},
        {{"approve", "h", "extra"}, "Unknown argument \"extra\"."},
    };
    for (auto& c : cases) {
        auto parsed = parseCommandLine(c.args);
        // If parsing succeeds where it should fail, the expected sentence is printed.
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.error;
        EXPECT_EQ(std::get<std::string>(parsed), c.error);
    }
}
