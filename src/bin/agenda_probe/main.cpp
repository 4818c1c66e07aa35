#include <cstdio>

int main() {
    std::puts("agenda_probe");
    return 0;
}
