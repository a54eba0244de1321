/*
 * Answers no as a fixed value, without asking the system anything.
 */
#include "support/wine.h"

bool RunningUnderWine()
{
    return false;
}
