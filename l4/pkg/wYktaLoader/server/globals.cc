// The loader's static state, built in this order before main.
#include "globals.h"

#include "front_end.h"
#include "kta.h"
#include "session.h"

namespace {
// Up to four client requests are in progress at once.
constexpr unsigned Handler_count = 4;
}  // namespace

namespace Global {

KtaLoader::Kta_service_manager service_manager(Handler_count);
KtaLoader::Server exception_server;

ToolBox::Dict<KtaMgmt::Context, unsigned> context_list;
ToolBox::Dict<KtaMgmt::Session, unsigned> session_list;
ToolBox::Dict<KtaMgmt::wYkta, TEE_UUID> kta_list;
ToolBox::Dict<KtaMgmt::Kta_bridge, unsigned> kta_bridge_list;

uint64_t l4re_aux = 0;

}  // namespace Global
