// One Native Messaging message from the browser extension: every message
// gets one reply that is JSON of the three known forms, and a usage report
// becomes a reading that is carried to the unit's payload.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "runtime/native_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  native_host::Outcome out = native_host::handle_message(bytes);
  FUZZ_CHECK(out.reply.size() <= native_host::kMaxMessage);
  auto reply = json_strict::parse(out.reply);
  FUZZ_CHECK(reply.has_value() && reply->kind == json_strict::Value::Kind::Object);
  const json_strict::Value* type = reply->find("type");
  FUZZ_CHECK(type != nullptr && type->kind == json_strict::Value::Kind::String);
  if (type->string == "pong") {
    FUZZ_CHECK(!out.snapshot);
    return 0;
  }
  FUZZ_CHECK(type->string == "ack");
  const json_strict::Value* ok = reply->find("ok");
  FUZZ_CHECK(ok != nullptr && ok->kind == json_strict::Value::Kind::Bool);
  FUZZ_CHECK(ok->boolean == out.snapshot.has_value());
  if (out.snapshot) {
    FUZZ_CHECK(out.snapshot->source == usage::Source::Web);
    fuzz::check_reading(*out.snapshot);
  }
  return 0;
}
