#pragma once
// Whether this machine lets a test make network namespaces of its own. Being root
// is not enough: inside a chroot or an unprivileged container `ip netns add`
// cannot set up its mounts. Such a machine skips the namespace tests with the
// reason; a failure after a namespace could be made is a real failure.
#include <unistd.h>

#include <string>

#include "support/run_command.h"

inline bool CanMakeNetworkNamespaces(std::string* pWhy)
{
    if (geteuid() != 0) {
        *pWhy = "making network namespaces needs root";
        return false;
    }
    const std::string ns = "quivo-probe" + std::to_string(getpid());
    int nStatus = -1;
    const std::string out = RunCommand("ip netns add " + ns + " 2>&1 && ip netns exec " + ns + " true 2>&1", &nStatus);
    RunCommand("ip netns del " + ns + " 2>/dev/null");
    if (nStatus != 0) {
        *pWhy = "this machine cannot make network namespaces (ip netns: " + out + ")";
        return false;
    }
    return true;
}
