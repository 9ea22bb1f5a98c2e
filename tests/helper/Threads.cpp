// A process with four threads that sleeps until it is signalled.
#include <thread>
#include <unistd.h>
#include <vector>

int main() {
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([] {
            for (;;) pause();
        });
    for (;;) pause();
}
