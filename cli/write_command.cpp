#include <cstdio>

#include "cli/commands.h"

int RunWrite(const WRITE_ARGS&)
{
    std::fputs("quivo: write is not available yet\n", stderr);
    return EXIT_USAGE;
}
