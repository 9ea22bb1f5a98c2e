// velmora-spinner THREADS spin|sleep: a process with THREADS threads that burn processor time or
// sleep, until it is signalled. Prints "ready" once every thread runs.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>
#include <vector>

[[noreturn]] static void work(bool spin) {
    volatile unsigned long n = 0;
    for (;;)
        if (spin)
            n = n + 1;
        else
            pause();
}

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 1;
    bool spin = argc > 2 && std::strcmp(argv[2], "spin") == 0;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 1; i < count; ++i)
        threads.emplace_back([&] {
            ++started;
            work(spin);
        });
    while (started < count - 1) std::this_thread::yield();
    std::printf("ready\n");
    std::fflush(stdout);
    work(spin);
}
