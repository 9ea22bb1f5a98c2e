// velmora-test-world COMMAND [ARGS…]: runs a command inside a fresh test world and answers its
// exit status. For tests that are programs of their own rather than test executables.
#include <cerrno>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/TestWorld.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: velmora-test-world COMMAND [ARGS…]\n");
        return 2;
    }
    velmora::test::TestWorld world;
    pid_t pid = fork();
    if (pid < 0) return 125;
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        std::perror(argv[1]);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
