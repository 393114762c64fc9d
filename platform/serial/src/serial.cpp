/*
 * Lists and opens serial ports, each through a replaceable hook held under one mutex. list_ports
 * and Port::open copy the installed function under the lock and call it after releasing it, so a
 * slow hook does not hold the lock, and an empty function falls back to the system path. The
 * system enumeration copies libserialport's list into PortInfo values, reading USB ids and strings
 * only for USB ports. The system open sends pseudo-terminals, recognized by their resolved path,
 * to a termios port and all other names to libserialport.
 */
#include "platform/serial.h"

#include <libserialport.h>

#include <filesystem>
#include <mutex>

#include "serial_impl.h"

namespace serial {
namespace {

std::mutex g_mutex;
Enumerator g_enumerator;
Opener g_opener;

std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

PortList system_ports() {
  struct sp_port** list = nullptr;
  enum sp_return rc = sp_list_ports(&list);
  // The library's message is copied before it is freed; without one, a fixed text is returned.
  if (rc != SP_OK) {
    char* msg = sp_last_error_message();
    std::string text = msg ? msg : "cannot list serial ports";
    sp_free_error_message(msg);
    return std::unexpected(text);
  }
  std::vector<PortInfo> out;
  for (size_t i = 0; list[i] != nullptr; ++i) {
    PortInfo info;
    info.name = text_or_empty(sp_get_port_name(list[i]));
    info.usb = sp_get_port_transport(list[i]) == SP_TRANSPORT_USB;
    if (info.usb) {
      int vid = 0, pid = 0;
      // When the ids cannot be read, vid and pid stay 0.
      if (sp_get_port_usb_vid_pid(list[i], &vid, &pid) == SP_OK) {
        info.vid = static_cast<uint16_t>(vid);
        info.pid = static_cast<uint16_t>(pid);
      }
      info.manufacturer = text_or_empty(sp_get_port_usb_manufacturer(list[i]));
      info.product = text_or_empty(sp_get_port_usb_product(list[i]));
      info.serial_number = text_or_empty(sp_get_port_usb_serial(list[i]));
    }
    out.push_back(std::move(info));
  }
  sp_free_port_list(list);
  return out;
}

}  // namespace

PortList list_ports() {
  Enumerator e;
  {
    std::lock_guard lock(g_mutex);
    e = g_enumerator;
  }
  return e ? e() : system_ports();
}

void set_enumerator(Enumerator enumerator) {
  std::lock_guard lock(g_mutex);
  g_enumerator = std::move(enumerator);
}

void set_opener(Opener opener) {
  std::lock_guard lock(g_mutex);
  g_opener = std::move(opener);
}

OpenResult Port::open(const std::string& name, uint32_t baud, std::chrono::milliseconds read_timeout) {
  Opener o;
  {
    std::lock_guard lock(g_mutex);
    o = g_opener;
  }
  return o ? o(name, baud, read_timeout) : open_system(name, baud, read_timeout);
}

OpenResult Port::open_system(const std::string& name, uint32_t baud, std::chrono::milliseconds read_timeout) {
  if (detail::is_pseudo_terminal(name)) return detail::open_termios(name, baud, read_timeout);
  return detail::open_sp(name, baud, read_timeout);
}

namespace detail {

bool is_pseudo_terminal(const std::string& name) {
  std::error_code ec;
  auto real = std::filesystem::canonical(name, ec);
  // A path that cannot be resolved, such as a missing device, counts as no pseudo-terminal.
  if (ec) return false;
  return real.string().starts_with("/dev/pts/");
}

}  // namespace detail
}  // namespace serial
