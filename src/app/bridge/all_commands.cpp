#include "app/bridge/all_commands.h"

#include <nlohmann/json.hpp>

namespace veltra::app::bridge {

void registerBridgeCommands(CommandTable& table, EventHub& events, WindowControl* windows) {
  registerHostCommands(table, windows);
  // Round trip through the event stream: a page knows its stream works when the pong arrives.
  table.add({"bridge_ping",
             kMainAndHud,
             {{"nonce", ArgType::String}},
             false,
             [&events](base::Json args, CallContext ctx) -> base::Task<base::Json> {
               std::string nonce = args.at("nonce").get<std::string>();
               std::uint64_t seq = events.emit(kPongEvent, base::Json{{"nonce", nonce}}, ctx.role);
               co_return base::Json{{"seq", seq}};
             }});
}

}  // namespace veltra::app::bridge
