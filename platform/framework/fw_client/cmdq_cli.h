// fw_client's command-queue demo (cmdq_cli.cc).
#pragma once

#include <string>

#include "fw_client.h"

int cmdq_demo_command(fwc::Nw &nw, const std::string &dir);
