/*
 * Carries out one pending firmware request. It reads the image path from the request file, deletes
 * the request, loads the image, runs the cable route on a worker thread, and falls back to the
 * Bluetooth target unless the engine is stopping. The result file gets "sending" before the routes
 * run, then "ok:" or "error:" from their outcome, except when a stop cuts the request short. After
 * either route succeeds, the target forgets its primary unit.
 */
#include "firmware/ota_request.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <future>
#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "firmware/wired.h"
#include "platform/cancel.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace ble {
namespace fs = std::filesystem;
namespace {

void write_result(const std::string& text) { files::write_file_in_place(files::ota_result_file(), text); }

}  // namespace

void write_ota_progress(int32_t pct, uint64_t done, uint64_t total, Route route) {
  // Without a home folder nothing is written, and any failure of the replace is ignored.
  if (!files::home()) return;
  (void)files::replace(files::ota_progress_file(),
                       fmt::format("{{\"pct\":{},\"done\":{},\"total\":{}{}}}", pct, done, total,
                                   route == Route::Cable ? ",\"via\":\"usb\"" : ""),
                       "ota-progress.tmp");
}

CableRoute default_cable_route() {
  // The lambda takes its own vector and hands it on as a span.
  return [](std::vector<uint8_t> image) { return wired::try_wired_flash(image); };
}

void process_ota_request(OtaTarget& target, const CableRoute& cable) {
  const fs::path request = files::ota_request_file();
  auto text = files::read(request, files::kSmallFileMax);
  if (!text || !utf8::is_valid(*text)) return;  // unreadable: left where it is
  const std::string path = text::trim(*text);
  std::error_code ec;
  fs::remove(request, ec);  // consumed from here on, whatever happens
  // A request that is empty or only whitespace is deleted without writing any result.
  if (path.empty()) return;

  auto bytes = files::read(path, kMaxImageBytes);
  if (!bytes) {
    write_result(fmt::format("error: cannot read {}: {}", path, bytes.error().text()));
    return;
  }
  // The bytes are copied into a vector and the string's buffer is released. Only one buffer of up
  // to kMaxImageBytes stays held here while the cable task gets its own copy.
  std::vector<uint8_t> image(bytes->begin(), bytes->end());
  bytes->clear();
  bytes->shrink_to_fit();
  write_result(fmt::format("sending {} KB...", image.size() / 1024));

  // The cable route runs on a worker thread with its own copy of the image;
  // nothing else happens until it is done, or until the engine is asked to
  // stop, which ends it early.
  std::expected<void, std::string> by_cable;
  try {
    // get() blocks until the task ends and rethrows anything the task threw, which the handlers
    // below turn into an error text.
    by_cable = std::async(std::launch::async, cable, image).get();
  } catch (const std::exception& e) {
    by_cable = std::unexpected(fmt::format("cable task panicked: {}", e.what()));
  } catch (...) {
    by_cable = std::unexpected(std::string("cable task panicked: unknown failure"));
  }
  if (by_cable) {
    write_result("ok: image flashed over the cable; unit rebooting into new firmware");
    logs::line("[ota] done via cable; unit rebooting into new firmware");
    target.forget_primary();
    return;
  }
  // The engine is stopping: no Bluetooth transfer is begun.
  if (cancel::requested()) return;
  logs::line(fmt::format("[ota] cable route unavailable ({}); falling back to Bluetooth", logs::outside(by_cable.error())));

  logs::line(fmt::format("[ota] pushing {} ({} KB) over Bluetooth", logs::outside(path), image.size() / 1024));
  // The Bluetooth error text goes unchanged into the result file and through logs::outside into
  // the log.
  auto sent = target.send_firmware(image, "");
  if (sent) {
    write_result("ok: image sent; unit rebooting into new firmware");
    logs::line("[ota] done; unit rebooting into new firmware");
    target.forget_primary();
    return;
  }
  write_result(fmt::format("error: {}", sent.error()));
  logs::line(fmt::format("[ota] failed: {}", logs::outside(sent.error())));
}

}  // namespace ble
