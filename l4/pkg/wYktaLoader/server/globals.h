// The loader's static state, built before main in this order: the handler
// pool, the exception server, the context, session, TA and bridge lists.
#pragma once

#include <cstdint>

#include "server.h"
#include "toolbox/dict.h"

namespace KtaMgmt {
struct Context;
struct Session;
class wYkta;
struct Kta_bridge;
}  // namespace KtaMgmt

namespace KtaLoader {
class Kta_service_manager;
}

namespace Global {

// Four request handlers, each with its thread and gate.
extern KtaLoader::Kta_service_manager service_manager;
// Serves the parent protocol of every TA task.
extern KtaLoader::Server exception_server;

extern ToolBox::Dict<KtaMgmt::Context, unsigned> context_list;
extern ToolBox::Dict<KtaMgmt::Session, unsigned> session_list;
extern ToolBox::Dict<KtaMgmt::wYkta, TEE_UUID> kta_list;
extern ToolBox::Dict<KtaMgmt::Kta_bridge, unsigned> kta_bridge_list;

// Value of the auxiliary vector's entry 0xF0, for the TAs' program start.
extern uint64_t l4re_aux;

}  // namespace Global
