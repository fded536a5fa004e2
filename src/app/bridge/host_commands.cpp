/*
 * Registers bridge commands backed by an image store on disk and by the desktop window control,
 * plus an app-info command. Each image command copies its arguments into a job run through
 * base::offload, so the store's file work happens off the calling coroutine, and the job's JSON
 * result is returned once it completes. The window commands pass the caller's role to
 * WindowControl and fail with kNoWindowError when no window control was given.
 */
#include "app/bridge/host_commands.h"

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "host/image_store.h"

namespace veltra::app::bridge {

namespace {

using base::Json;

// Json::at throws when the key is missing, and get throws when the value is not a string, so a bad
// argument fails the command.
std::string str(const Json& args, const char* key) {
  return args.at(key).get<std::string>();
}

// All six lambdas share the store through the captured shared_ptr, so it lives as long as any
// registered command does. The fourth spec field is true only for the two delete commands.
void addImageCommands(CommandTable& t, const std::shared_ptr<host::ImageStore>& images) {
  t.add({"save_image",
         kMainOnly,
         {{"conversationId"}, {"imageId"}, {"base64Data"}},
         false,
         [images](Json args, CallContext) -> base::Task<Json> {
           // args is copied into the job so it stays valid when the job runs after the coroutine
           // suspends.
           auto job = [images, args] {
             return toJson(images->saveImage(str(args, "conversationId"), str(args, "imageId"),
                                             str(args, "base64Data")));
           };
           Json out = co_await base::offload(std::move(job));
           co_return out;
         }});
  t.add({"load_image",
         kMainOnly,
         {{"conversationId"}, {"filename"}},
         false,
         [images](Json args, CallContext) -> base::Task<Json> {
           auto job = [images, args] {
             return Json(images->loadImage(str(args, "conversationId"), str(args, "filename")));
           };
           Json out = co_await base::offload(std::move(job));
           co_return out;
         }});
  t.add({"list_conversation_images",
         kMainOnly,
         {{"conversationId"}},
         false,
         [images](Json args, CallContext) -> base::Task<Json> {
           auto job = [images, args] {
             Json out = Json::array();
             for (auto& l : images->listConversationImages(str(args, "conversationId")))
               out.push_back(toJson(l));
             return out;
           };
           Json out = co_await base::offload(std::move(job));
           co_return out;
         }});
  t.add({"delete_image",
         kMainOnly,
         {{"conversationId"}, {"filename"}},
         true,
         [images](Json args, CallContext) -> base::Task<Json> {
           auto job = [images, args] {
             return Json(images->deleteImage(str(args, "conversationId"), str(args, "filename")));
           };
           Json out = co_await base::offload(std::move(job));
           co_return out;
         }});
  t.add({"delete_conversation_images",
         kMainOnly,
         {{"conversationId"}},
         true,
         [images](Json args, CallContext) -> base::Task<Json> {
           auto job = [images, args] {
             return Json(images->deleteConversationImages(str(args, "conversationId")));
           };
           Json out = co_await base::offload(std::move(job));
           co_return out;
         }});
  t.add({"get_images_storage_info",
         kMainOnly,
         {},
         false,
         [images](Json, CallContext) -> base::Task<Json> {
           auto job = [images] {
             auto [size, count] = images->storageInfo();
             // Answered as a two-element array, size first and count second, rather than as an
             // object.
             return Json::array({size, count});
           };
           Json out = co_await base::offload(std::move(job));
           co_return out;
         }});
}

void addWindowCommands(CommandTable& t, WindowControl* windows) {
  // Each window acts on itself: the HUD may hide and show its own window.
  t.add({"minimize_to_tray",
         kMainAndHud,
         {},
         false,
         [windows](Json, CallContext ctx) -> base::Task<Json> {
           // windows was captured at registration, so a null here means the table was built
           // without a desktop shell.
           if (!windows) throw base::Error(kNoWindowError);
           co_await windows->hide(ctx.role);
           co_return Json(nullptr);
         }});
  t.add({"show_from_tray",
         kMainAndHud,
         {},
         false,
         [windows](Json, CallContext ctx) -> base::Task<Json> {
           if (!windows) throw base::Error(kNoWindowError);
           co_await windows->showAndFocus(ctx.role);
           co_return Json(nullptr);
         }});
}

}  // namespace

void registerHostCommands(CommandTable& table, WindowControl* windows, std::string imagesDataDir) {
  addImageCommands(table, std::make_shared<host::ImageStore>(std::move(imagesDataDir)));
  addWindowCommands(table, windows);
  // Decided once at registration and reported to pages as the "shell" field.
  bool desktop = windows != nullptr;
  table.add(
      {"app_info", kMainAndHud, {}, false, [desktop](Json, CallContext ctx) -> base::Task<Json> {
         // "window" names the calling role, so the main window and the HUD get different answers
         // from the same command.
         co_return Json{{"name", "Veltra"},
                        {"version", VELTRA_VERSION},
                        {"identifier", "com.veltra.app"},
                        {"description", "Autonomous AI assistant with desktop control"},
                        {"shell", desktop ? "desktop" : "browser"},
                        {"window", std::string(roleName(ctx.role))}};
       }});
}

}  // namespace veltra::app::bridge
