// quivo: search the units' segment and write firmware from a terminal.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "net/adapters.h"
#include "quivo_version.h"

namespace {

constexpr int EXIT_USAGE = 64;
constexpr const char* NO_ADAPTER_TEXT = "ネットワークデバイスが見つかりませんでした。";

int RunAdapters()
{
    static LOCAL_ADAPTER s_adapters[MAX_ADAPTERS];
    int nCount = 0;
    EnumerateAdaptersOrExit(s_adapters, &nCount);
    if (nCount == 0) {
        std::fprintf(stderr, "%s\n", NO_ADAPTER_TEXT);
        return 1;
    }
    for (int i = 0; i < nCount; ++i)
        std::printf("%s\n", FormatAdapterLine(s_adapters[i]).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"quivo: find QUIVO, QZ and JX units on a network segment and write their firmware"};
    app.set_version_flag("--version", std::string("quivo ") + QUIVO_VERSION_STRING);
    app.require_subcommand(1);
    CLI::App* pAdapters = app.add_subcommand("adapters", "List the local adapters that can face the units");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : EXIT_USAGE;
    }
    if (pAdapters->parsed())
        return RunAdapters();
    return EXIT_USAGE;
}
