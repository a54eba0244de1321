// quivo-updater: the window.
#include "app/application.h"

int main(int argc, char** argv)
{
    return theApp.InitInstance(argc, argv);
}
