#pragma once
#include <string>
#include <vector>

namespace velmora {

// Runs one external program with an argument list (no shell in between) and an upper bound on its
// running time. Blocking: call it from background work only.
struct Shell {
    struct Result {
        int status = -1;    // exit status; -1 when it could not start or ended by a signal
        std::string output; // standard output and standard error on one pipe, interleaved as
                            // written; empty when nothing was printed or the bytes are not UTF-8
    };

    // At the time-out the program's process group gets SIGTERM, and SIGKILL 2 s later.
    static Result run(const std::string& executable, const std::vector<std::string>& arguments, double timeout);

    // Runs the program the tool table knows under `tool` ("lsbom", "pkgutil"); an absent tool
    // answers as a program that cannot be started.
    static Result runTool(const std::string& tool, const std::vector<std::string>& arguments, double timeout);
};

} // namespace velmora
