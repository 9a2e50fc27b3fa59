#include <cstdio>

int main() {
    std::puts("usage: vornek [options] [num_samples] [threads]");
    return 0;
}
