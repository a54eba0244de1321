#include <cstdio>

#include "cli/commands.h"

int RunSearch(const SEARCH_ARGS&)
{
    std::fputs("quivo: search is not available yet\n", stderr);
    return EXIT_USAGE;
}
