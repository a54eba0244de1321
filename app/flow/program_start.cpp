#include "app/flow/program_start.h"

#include "net/adapters.h"

int RunUpdaterProgram(int argc, const char* const* argv, const char* pszListenPort, const PROGRAM_FRONT& front)
{
    APP_ARGS args;
    switch (ParseAppArgs(argc, argv, front.texts, &args)) {
    case ARGS_HELP:
        front.print(PRINT_OUT, AppUsageText(front.texts));
        return 0;
    case ARGS_VERSION:
        front.print(PRINT_OUT, AppVersionText());
        return 0;
    case ARGS_BAD:
        front.print(PRINT_ERROR, PROGRAM_PREFIX + args.strError + "\n\n" + AppUsageText(front.texts));
        return EXIT_USAGE_ERROR;
    default:
        break;
    }

    FLOW_OPTIONS options = front.options;
    std::string notice;
    options.uploadOptions.wListenPort = ListenPortSetting(pszListenPort, &notice);
    // Told once; a write then goes on with a port the system chooses.
    if (!notice.empty())
        front.print(PRINT_ERROR_LINE, PROGRAM_PREFIX + notice + "\n");

    std::string error;
    switch (front.runWindow(args, options, notice, &error)) {
    case INIT_RECORDS_UNREADABLE:
        // Nothing is shown: the one line goes where the user started the program.
        front.print(PRINT_ERROR_LINE, std::string(PROGRAM_PREFIX) + ADAPTER_RECORDS_UNREADABLE_TEXT + "\n");
        return ADAPTER_RECORDS_UNREADABLE_EXIT;
    case WINDOW_FAILED:
        front.print(PRINT_ERROR, PROGRAM_PREFIX + error + "\n");
        return EXIT_WINDOW_FAILED;
    default:
        // Closed by the user, or ended after telling that no adapter can be used.
        return 0;
    }
}
