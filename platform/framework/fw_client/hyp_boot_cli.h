// fw_client hyp-boot: the normal world's start on the hypervisor, on the
// command line (hyp_boot_cli.cc).
#pragma once

#include <string>

// argv[0] is the first word after "hyp-boot"; the exit status.
int hyp_boot_command(const std::string &dir, int argc, char **argv);
