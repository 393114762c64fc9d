/*
 * Turns the pair of readings into the unit's payload and hands it to one transport:
 * prepare_payload builds and logs it, and send_payload pushes it over Wi-Fi, writes it over
 * Bluetooth LE or prints it. maintain_ble and publish_status reuse the same readings for the wait
 * step and for status.json. The caller's link_error is state shared by every transport path, each
 * of which reads and updates it.
 */
#include "runtime/delivery.h"

#include <fmt/format.h>

#include <cstdio>
#include <future>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/log.h"
#include "link/display.h"
#include "link/payload.h"
#include "runtime/status_files.h"

namespace delivery {

std::string unit_url(const std::string& host, const std::string& path) {
  if (host.starts_with("http://") || host.starts_with("https://")) return host + path;
  return "http://" + host + path;
}

std::optional<std::string> wifi_push_data(const std::string& host, const std::string& bytes) {
  http::Request req;
  req.method = "POST";
  req.url = unit_url(host, "/data");
  req.body = bytes;
  req.connect_timeout = kWifiConnectTimeout;
  req.total_timeout = kWifiTotalTimeout;
  auto r = http::perform(req);
  // A transport failure returns the client's own text; a status that is_success rejects becomes a
  // line naming the URL; only a good status gives nullopt.
  if (!r) return r.error();
  if (!http::is_success(r->status)) return fmt::format("HTTP status {} for url ({})", r->status, req.url);
  return std::nullopt;
}

std::string prepare_payload(const usage::UsageSnapshot& claude, const usage::UsageSnapshot& codex) {
  long long now = unix_now();
  payload::DevicePayload p = payload::from_dual_snapshot(claude, codex, now);
  // The status texts are the services' own: escaped, so that none can end
  // the summary line early or add one of its own.
  payload::DevicePayload shown = p;
  shown.st = logs::outside(p.st);
  shown.cst = logs::outside(p.cst);
  logs::write(display::render_compact_line(shown, now));
  // The wire bytes come from the unescaped payload; only the logged copy is escaped.
  return payload::to_bytes(p);
}

void emit_dual_snapshot(UnitLink* link, const usage::UsageSnapshot& claude, const usage::UsageSnapshot& codex,
                        std::string& link_error, bool stdout_allowed) {
  emit_dual_snapshot(link, read_transport(), claude, codex, link_error, stdout_allowed);
}

void emit_dual_snapshot(UnitLink* link, const Transport& transport, const usage::UsageSnapshot& claude,
                        const usage::UsageSnapshot& codex, std::string& link_error, bool stdout_allowed) {
  send_payload(link, transport, prepare_payload(claude, codex), link_error, stdout_allowed);
}

void send_payload(UnitLink* link, const Transport& transport, const std::string& bytes, std::string& link_error,
                  bool stdout_allowed) {
  if (transport.wifi()) {
    std::optional<std::string> failure;
    try {
      // The push runs on a worker thread; the caller waits for it.
      failure = std::async(std::launch::async, wifi_push_data, transport.host, bytes).get();
    } catch (const std::exception& e) {
      // A failed join returns with link_error untouched, so the next outcome is judged against the
      // text stored before it.
      logs::line(fmt::format("volken: wifi push task join: {}", e.what()));
      return;
    }
    if (failure) {
      std::string text = fmt::format("wifi push failed: {}", *failure);
      // Repeated identical failures stay silent; only a new text is logged and stored.
      if (text != link_error) {
        logs::line("volken: " + text);
        link_error = text;
      }
    } else if (!link_error.empty()) {
      logs::line("volken: WiFi push recovered");
      link_error.clear();
    }
    return;
  }

  // Bluetooth mode with a session: write_payload's error follows the same print-once and recovery
  // rule as the Wi-Fi push.
  if (link != nullptr) {
    auto r = link->write_payload(bytes);
    if (!r) {
      if (r.error() != link_error) {
        logs::line(fmt::format("volken: BLE write failed: {}", r.error()));
        link_error = r.error();
      }
    } else if (!link_error.empty()) {
      logs::line("volken: BLE write recovered");
      link_error.clear();
    }
    return;
  }

  // Without a session only a Wi-Fi push can have set the link error, so
  // what is stored belongs to a transport that is no longer in use.
  link_error.clear();
  // When stdout is not allowed, the bytes are dropped silently and no error is recorded.
  if (stdout_allowed) {
    std::string out = bytes + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
}

void maintain_ble(UnitLink* link, const Transport& transport, loop_state::Readings& readings) {
  if (transport.wifi()) {
    // Wi-Fi mode passes a null link, so no reconnect or firmware step runs and no telemetry is
    // read.
    emit_dual_snapshot(nullptr, transport, readings.claude, readings.codex, readings.link_error, true);
    publish_status(nullptr, transport, readings);
    return;
  }
  if (link != nullptr) {
    link->reconnect("");
    link->maybe_process_ota();
  }
  emit_dual_snapshot(link, transport, readings.claude, readings.codex, readings.link_error, true);
  publish_status(link, transport, readings);
}

void publish_status(UnitLink* link, const Transport& transport, const loop_state::Readings& readings) {
  const bool wifi = transport.wifi();
  // Wi-Fi mode has no live check: connected only mirrors an empty link_error left by the last
  // push.
  const bool connected = wifi ? readings.link_error.empty() : link != nullptr && link->is_connected();
  std::optional<StatusTelemetry> telemetry;
  if (!wifi && link != nullptr) telemetry = link->last_telemetry();
  long long now = unix_now();
  // The payload is rebuilt here with a fresh time rather than taken from the last delivery.
  write_status_file(payload::from_dual_snapshot(readings.claude, readings.codex, now), connected,
                    wifi ? "wifi" : "bluetooth", readings.claude_error, readings.codex_error, readings.link_error, now,
                    telemetry);
}

}  // namespace delivery
