// quivo-updater: the window.
#include "app/qt/application.h"

int main(int argc, char** argv)
{
    return theApp.InitInstance(argc, argv);
}
