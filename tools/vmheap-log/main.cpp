// vmheap-log: reads a mem.log back as the state it describes.
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return vmlog::run(args, std::cout, std::cerr);
}
