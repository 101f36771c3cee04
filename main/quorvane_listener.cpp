// Program entry. The start-up sequence lands here as the shell and database come in; until
// then the program reports its version and exits.
#include <cstdio>

int main() {
    std::printf("quorvane-listener %s\n", QV_VERSION);
    return 0;
}
