// quivo: search the units' segment and write firmware from a terminal.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "net/adapters.h"
#include "platform/program_entry.h"
#include "quivo_version.h"

namespace {

// Printed when the enumeration itself succeeds but yields nothing; a failed enumeration has its
// own text and exit status in RunAdapters.
constexpr const char* NO_ADAPTER_TEXT = "ネットワークデバイスが見つかりませんでした。";

// Shared by search and write, so that --adapter is described alike in both.
constexpr const char* ADAPTER_HELP =
    "Instead of --local: the adapter whose friendly name (as quivo adapters shows it in parentheses) or "
    "description this is; it must have one address";

constexpr const char* SEARCH_TIMEOUT_HELP =
    "Seconds the whole search may take, the units' command-port queries included; units whose query is still "
    "open then are not listed";

// The status words listed here are the ones StatusWord in cli/write_command.cpp returns, so a word
// added or renamed there has to be changed here too.
constexpr const char* WRITE_FOOTER =
    "\nA unit's status: ok, failed, refused, not-back, interrupted, not-started; with a catalog also\n"
    "up-to-date, newer, no-image and wrong-version; planned with --plan.\n"
    "Exit status: 0 every unit written, or left alone as the catalog says (up-to-date, newer,\n"
    "no-image), or planned (--plan); 1 to 4 the upload's result code (1 communication error,\n"
    "2 file error, 3 internal error, 4 the unit never connected); 5 a network error; 6 refused\n"
    "before the upload, or a unit named with --unit or --units that gets no image or runs a newer\n"
    "version; 7 written, but the unit did not answer a search again, or answered with another\n"
    "version than the catalog's image (--verify); 64 wrong usage; 65 a catalog that does not check\n"
    "out. With several units, the worst of theirs, from worst to best: 7 5 4 1 3 2 6 0.\n"
    "64 and 65 end the run before any unit is touched: nothing is searched or sent.\n"
    "Stopped by SIGHUP, SIGINT or SIGTERM: 129, 130 or 143; the units cut off or not begun are named\n"
    "and must be written again.\n";

// Ends without a full stop because both users append a clause of their own that starts with "; ":
// search about the headings, write about a unit found on several adapters.
constexpr const char* ALL_ADAPTERS_HELP =
    "Instead of --local: the segments of every adapter that quivo adapters lists, searched at once";

constexpr const char* CATALOG_FOOTER =
    "\nPrints {\"images\": [{\"file\": ..., \"version\": \"D.DD\", \"sha256\": ...}]} for the folder's .bin\n"
    "files, sorted by name; the version comes from a name that ends in _D.DD.bin (QZ_2.20.bin: 2.20),\n"
    "other names get none and a warning on standard error. Check it, add what is missing, and keep\n"
    "it beside the images for quivo write --catalog.\n"
    "Exit status: 0; 64 a folder that cannot be read; 74 the catalog could not be written to\n"
    "standard output.\n";

// Lists the adapters on standard output, one line each. Both failures go to standard error, so a
// script that reads the list gets an empty output and a nonzero status, never a message mixed into
// the lines.
int RunAdapters()
{
    // Static storage keeps the whole array of MAX_ADAPTERS entries off the stack. Only the first
    // nCount entries are read below.
    static LOCAL_ADAPTER s_adapters[MAX_ADAPTERS];
    int nCount = 0;
    // Unreadable records and an empty list are kept apart: the first ends with
    // ADAPTER_RECORDS_UNREADABLE_EXIT, the second with 1.
    if (ReadLocalAdapters(s_adapters, &nCount) != ENUM_OK) {
        std::fprintf(stderr, "quivo: %s\n", ADAPTER_RECORDS_UNREADABLE_TEXT);
        return ADAPTER_RECORDS_UNREADABLE_EXIT;
    }
    if (nCount == 0) {
        std::fprintf(stderr, "%s\n", NO_ADAPTER_TEXT);
        return 1;
    }
    for (int i = 0; i < nCount; ++i)
        PrintOut(FormatAdapterLine(s_adapters[i]) + "\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to exist before the parse and outlive it, since app.parse takes its argument count and
    // vector from this object.
    CProgramEntry entry(argc, argv);   // UTF-8 arguments and console on every platform
    // A reader of the output that goes away must not end a write half done: the
    // write finishes, and the failed output is told on standard error.
    IgnoreBrokenPipe();
    // Asked before anything is printed. The 1 is the descriptor of standard output.
    if (entry.ClosedAtStart(1))
        MarkOutputClosedAtStart();
    CLI::App app{"quivo: find QUIVO, QZ and JX units on a network segment and write their firmware"};
    app.set_version_flag("--version", std::string("quivo ") + QUIVO_VERSION_STRING);
    // Exactly one subcommand must be given. A bare "quivo" is therefore a parse error and ends
    // with EXIT_USAGE in the catch block below.
    app.require_subcommand(1);
    CLI::App* pAdapters = app.add_subcommand("adapters", "List the local adapters that can face the units");

    // The parser keeps references to these fields and fills them during app.parse, so each
    // argument struct must live in main until its command has run. A field that no option touches
    // keeps its default.
    SEARCH_ARGS search;
    CLI::App* pSearch = app.add_subcommand("search", "Search the segment of a local address and list the units");
    CLI::Option* pSearchLocal = pSearch->add_option("--local", search.strLocal, "Local IPv4 address that faces the units")
                                    ->type_name("ADDR");
    // excludes works in both directions, so --local together with --adapter is a parse error in
    // either order. ChooseLocalSides is handed at most one of the three ways to pick an adapter.
    CLI::Option* pSearchAdapter =
        pSearch->add_option("--adapter", search.strAdapter, ADAPTER_HELP)->type_name("NAME")->excludes(pSearchLocal);
    pSearch->add_flag("--all-adapters", search.bAllAdapters,
                      std::string(ALL_ADAPTERS_HELP) + "; the units under a heading per adapter")
        ->excludes(pSearchLocal)
        ->excludes(pSearchAdapter);
    pSearch->add_flag("--json", search.bJson, "Print one JSON array instead of the list lines");
    // The range is enforced while parsing, so 0 or a value above SEARCH_TIMEOUT_MAX_S never
    // reaches RunSearch, which multiplies it by 1000. capture_default_str puts the value the field
    // holds at this moment into the help, so a default must be set before this call.
    pSearch->add_option("--search-timeout", search.nSearchTimeoutS, SEARCH_TIMEOUT_HELP)
        ->type_name("SECONDS")
        ->check(CLI::Range(1, SEARCH_TIMEOUT_MAX_S))
        ->capture_default_str();
    // For simulated units on other ports (tests, the demo).
    pSearch->add_option("--broadcast", search.endpoints.strBroadcastAddr, "Discovery target address")
        ->capture_default_str();
    pSearch->add_option("--discovery-port", search.endpoints.wDiscoveryPort, "Discovery UDP port")
        ->capture_default_str();
    pSearch->add_option("--command-port", search.endpoints.wCommandPort, "The units' command TCP port")
        ->capture_default_str();

    // Options of write that depend on each other are only partly tied together here. The adapter
    // choices use excludes; the rules for --all, --file, --catalog, --unlock and --allow-older are
    // in CheckWriteChoices, which prints its own usage errors.
    WRITE_ARGS write;
    CLI::App* pWrite = app.add_subcommand("write", "Write firmware images into one unit, several, or a whole site");
    pWrite->footer(WRITE_FOOTER);
    CLI::Option* pWriteLocal = pWrite->add_option("--local", write.strLocal, "Local IPv4 address that faces the units")
                                   ->type_name("ADDR");
    CLI::Option* pWriteAdapter =
        pWrite->add_option("--adapter", write.strAdapter, ADAPTER_HELP)->type_name("NAME")->excludes(pWriteLocal);
    pWrite->add_flag("--all-adapters", write.bAllAdapters,
                     std::string(ALL_ADAPTERS_HELP) + "; a unit found on several is written once, from the first")
        ->excludes(pWriteLocal)
        ->excludes(pWriteAdapter);
    // The vector keeps the addresses in the order given. Nothing is checked here: CollectUnits
    // rejects what is not an IPv4 address, adds the lines of --units after these and drops
    // duplicates with a notice.
    pWrite->add_option("--unit", write.units, "A unit's IPv4 address (repeat for several units)")->type_name("ADDR");
    pWrite->add_option("--units", write.strUnitsFile, "A file with one unit address per line (# starts a comment)")
        ->type_name("FILE");
    // Not declared as excluding --unit and --units, because CheckWriteChoices refuses the mix with
    // a message that names the alternatives.
    pWrite->add_flag("--all", write.bAll, "Every unit the search finds, instead of --unit and --units");
    // Neither --file nor --catalog is marked required: exactly one of them must be given, and
    // CheckWriteChoices tests that by comparing which of the two strings is empty.
    pWrite->add_option("--file", write.strFile, "The firmware image (.bin) for every unit")->type_name("PATH");
    pWrite->add_option("--catalog", write.strCatalog,
                       "Instead of --file: a catalog of images (quivo catalog makes one); each unit gets the highest "
                       "version whose file name fits it, and a unit that runs it already is left alone")
        ->type_name("FILE");
    // A plan still probes the listeners and searches the segments. It skips the password, the
    // question and the uploads, and its exit status comes from the planned outcomes.
    pWrite->add_flag("--plan", write.bPlan,
                     "Print what a write would do for each unit and send nothing to any unit's update port");
    pWrite->add_flag("--allow-older", write.bAllowOlder,
                     "With --catalog: also write units that run a newer version than the catalog's");
    // The question is still printed on standard error, so a log shows what was about to be
    // written; only the wait for an answer is dropped.
    pWrite->add_flag("--yes", write.bYes, "Do not ask for confirmation");
    pWrite->add_flag("--unlock", write.bUnlock, "Any file name (the relaxed file choice); not with --catalog");
    pWrite->add_flag("--verbose", write.bVerbose, "Print the operation log");
    // An upper bound. For named units RunWrite lowers it to their number when it counts listener
    // ports: --parallel 8 with 3 units needs 3 ports. With --all the units are not known yet, so
    // all 8 count.
    pWrite->add_option("--parallel", write.nParallel, "Uploads that run at once")
        ->type_name("N")
        ->check(CLI::Range(1, FLEET_PARALLEL_MAX))
        ->capture_default_str();
    // Kept as text so that an absent option can fall back to the environment variable and a bad
    // value gets a message naming its source. The last port must not pass 65535: 65530 with 8
    // slots would need 65537 and is refused as wrong usage.
    pWrite->add_option("--listen-port", write.strListenPort,
                       "TCP port of the listener the units connect to (with --parallel N: PORT to PORT+N-1); "
                       "default: $QUIVO_LISTEN_PORT, else any free port")
        ->type_name("PORT");
    // With this flag the --verbose logs move to standard error as well, which leaves the document
    // alone on standard output.
    pWrite->add_flag("--json", write.bJson,
                     "Print one JSON document on standard output instead of the summary (progress stays on "
                     "standard error)");
    pWrite->add_flag("--verify", write.bVerify, "After a write, wait until the unit answers a search again");
    // The upper bound also keeps the later conversion to milliseconds small: 3600 s becomes
    // 3600000, well within an int.
    pWrite->add_option("--verify-timeout", write.nVerifyTimeoutS, "Seconds --verify waits for a unit")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    pWrite->add_option("--read-timeout", write.nReadTimeoutS,
                       "Seconds an upload waits for a unit that stops answering during the transfer")
        ->type_name("SECONDS")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    pWrite->add_option("--search-timeout", write.nSearchTimeoutS, SEARCH_TIMEOUT_HELP)
        ->type_name("SECONDS")
        ->check(CLI::Range(1, SEARCH_TIMEOUT_MAX_S))
        ->capture_default_str();
    pWrite->add_option("--broadcast", write.endpoints.strBroadcastAddr, "Discovery target address")
        ->capture_default_str();
    pWrite->add_option("--discovery-port", write.endpoints.wDiscoveryPort, "Discovery UDP port")
        ->capture_default_str();
    pWrite->add_option("--command-port", write.endpoints.wCommandPort, "The units' command TCP port")
        ->capture_default_str();
    pWrite->add_option("--update-port", write.endpoints.wUpdatePort, "The units' update UDP port")
        ->capture_default_str();

    HISTORY_ARGS history;
    CLI::App* pHistory = app.add_subcommand("history", "Print the history of writes of this user");
    pHistory->add_flag("--json", history.bJson, "Print one JSON array instead of the table");
    // The option pointers are kept because the strings alone cannot tell an option that was left
    // out from one given with an empty value; count() is read after the parse.
    CLI::Option* pHistoryUnit =
        pHistory->add_option("--unit", history.strUnit, "Only the writes into this unit")->type_name("ADDR");
    CLI::Option* pHistorySince =
        pHistory->add_option("--since", history.strSince, "Only the writes from this moment on (UTC)")
            ->type_name("YYYY-MM-DD[THH:MM:SS]");

    std::string catalogFolder;
    CLI::App* pCatalog =
        app.add_subcommand("catalog", "Print a catalog of the firmware images in a folder, for quivo write --catalog");
    pCatalog->footer(CATALOG_FOOTER);
    // A name without dashes makes this a positional argument. It is required only when the catalog
    // subcommand is used, so the other commands run without it.
    pCatalog->add_option("DIR", catalogFolder, "The folder of the images")->required()->type_name("DIR");

    CLI::App* pDemo = app.add_subcommand(
        "demo", "Start simulated units on this machine (loopback only), search them and write a sample image");

    // --help and --version arrive here as exceptions too. app.exit prints the help, the version or
    // the error and returns 0 for the first two; every other code of the library is folded into
    // EXIT_USAGE, so scripts see one status for wrong usage.
    try {
        app.parse(entry.Argc(), entry.Argv());
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? 0 : EXIT_USAGE;
    }
    // A listing that did not arrive is a failure; a write into units stands on
    // its own whatever became of its summary.
    if (pAdapters->parsed())
        return FinishOutput(RunAdapters(), true);
    // The command runs to its end before FinishOutput is entered, because its status is an
    // argument of that call. The flag is true for listings, whose only product is the output.
    if (pSearch->parsed())
        return FinishOutput(RunSearch(search), true);
    if (pWrite->parsed())
        return FinishOutput(RunWrite(write), false);
    if (pCatalog->parsed())
        return FinishOutput(RunCatalog(catalogFolder), true);
    // The two flags must be set before RunHistory, since the parser fills only the strings and
    // bJson.
    if (pHistory->parsed()) {
        history.bUnit = pHistoryUnit->count() > 0;
        history.bSince = pHistorySince->count() > 0;
        return FinishOutput(RunHistory(history), true);
    }
    // Treated like a write: the demo's status does not depend on whether its output arrived.
    if (pDemo->parsed())
        return FinishOutput(RunDemo(), false);
    // One of the six branches above has already returned whenever the parse succeeded; this line
    // only gives every path a status.
    return EXIT_USAGE;
}
