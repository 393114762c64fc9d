/*
 * Implements the Keychain interface on top of an external security command-line tool, spawned
 * through proc::run once per call. Reads use find-generic-password: with -w for the secret, and
 * without it for the attribute listing, which the two free parsers search for the account and the
 * modification date. A write feeds one add-generic-password line, with the secret hex-encoded, to
 * the tool's interactive mode on standard input, then reads the item back to confirm it. stamp
 * hands back the raw listing as a change marker only once its date has settled, and deletion is
 * always refused.
 */
#include <ctime>

#include <fmt/format.h>

#include "platform/keychain.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/utf8.h"

namespace keychain {
namespace {

// The account attribute in the tool's listing: "acct"<blob>="NAME"
constexpr std::string_view kAccountMarker = "\"acct\"<blob>=\"";
// The modification date: "mdat"<timedate>=0x<hex>  "20250101120000Z\000"
constexpr std::string_view kModifiedMarker = "\"mdat\"<timedate>=";
// Longest attribute listing read.
constexpr std::size_t kMaxListing = 64 * 1024;

// Whether the name can stand between double quotes on a line of the tool's
// interactive mode as it is.
bool quotable(std::string_view name) {
  // Rejects double quote, backslash, the C0 control range and DEL, since none of them may appear
  // as-is inside the quoted names of the interactive command line.
  for (unsigned char c : name)
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

class SecurityTool : public Keychain {
 public:
  explicit SecurityTool(std::string tool) : tool_(std::move(tool)) {}

  // The returned secret keeps the tool's trailing line feed; callers that compare values trim it
  // themselves.
  std::expected<std::string, std::string> read_password(const std::string& service) override {
    // The secret and the tool's line feed.
    auto out = proc::run({tool_, "find-generic-password", "-s", service, "-w"}, {}, kMaxSecret + 1);
    if (!out) return std::unexpected(fmt::format("spawn security: {}", out.error()));
    // Overflow is checked before the exit status because the tool was killed, so its status says
    // nothing about the item.
    if (out->out_overflow) return std::unexpected(std::string(kTooLarge));
    if (!out->success())
      return std::unexpected(fmt::format("security exit {}: {}", out->status_text(), text::trim(utf8::lossy(out->err))));
    return utf8::lossy(out->out);
  }

  // Any spawn failure becomes "no account"; otherwise whatever listing was printed goes to
  // parse_account_listing.
  std::optional<std::string> read_account(const std::string& service) override {
    auto out = proc::run({tool_, "find-generic-password", "-s", service}, {}, kMaxListing);
    if (!out) return std::nullopt;
    return parse_account_listing(utf8::lossy(out->out));
  }

  // The stamp is the whole listing, so any change to an attribute, not only the date, changes it.
  std::optional<std::string> stamp(const std::string& service) override {
    auto out = proc::run({tool_, "find-generic-password", "-s", service}, {}, kMaxListing);
    if (!out || !out->success() || out->out_overflow) return std::nullopt;
    auto modified = parse_modified_listing(out->out);
    // An item whose date is later than now minus kStampSettleSeconds, or in the future, gets no
    // stamp yet, so a change within the same seconds cannot hide behind an equal listing.
    if (!modified || *modified > static_cast<long long>(std::time(nullptr)) - kStampSettleSeconds) return std::nullopt;
    return std::move(out->out);
  }

  std::expected<void, std::string> write_password(const std::string& service, const std::string& account,
                                                  const std::string& secret) override {
    // Names that cannot be quoted are refused before anything is sent to the tool.
    if (!quotable(service) || !quotable(account))
      return std::unexpected(std::string("the security tool cannot name this item"));
    // Each byte becomes two lowercase hex digits, so any byte of the secret passes through -X; for
    // example "ab" becomes 6162.
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(secret.size() * 2);
    for (unsigned char c : secret) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    std::string line =
        fmt::format("add-generic-password -U -a \"{}\" -s \"{}\" -X {}\n", account, service, hex.empty() ? "\"\"" : hex);
    auto out = proc::run({tool_, "-i"}, line);
    if (!out) return std::unexpected(fmt::format("spawn security: {}", out.error()));
    // Its standard error is left out: it may repeat the line, and so the
    // secret.
    if (!out->success()) return std::unexpected(fmt::format("security exit {}", out->status_text()));
    // The interactive mode may end well after a command that failed: only
    // the item itself tells.
    auto back = read_password(service);
    if (!back) return std::unexpected(fmt::format("security did not store the item: {}", back.error()));
    // Both sides are trimmed because read_password keeps the tool's line feed.
    if (text::trim(*back) != text::trim(secret)) return std::unexpected(std::string("security did not store the item"));
    return {};
  }
  std::expected<void, std::string> delete_password(const std::string&, const std::string&) override {
    return std::unexpected(std::string("the security tool does not delete items"));
  }

 private:
  std::string tool_;
};

}  // namespace

// Scans line by line, including a last line without a line feed, and returns the text between the
// marker and the last double quote on the first line where that span exists.
std::optional<std::string> parse_account_listing(const std::string& listing) {
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string_view raw(listing.data() + start, end - start);
    // Strips a trailing carriage return so CRLF listings parse like LF ones.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = text::trim(raw);
    size_t at = line.find(kAccountMarker);
    if (at != std::string::npos) {
      size_t value = at + kAccountMarker.size();
      // For a line that ends right after the marker, the last quote is the marker's own, one
      // before value, so the line is skipped and the scan goes on.
      size_t last = line.rfind('"');
      // An empty span between the two quotes yields an empty account rather than none.
      if (last != std::string::npos && last >= value) return line.substr(value, last - value);
    }
    if (end == listing.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

// Only the first marker in the listing is examined; its quoted text must begin with fourteen
// digits and a Z, read as UTC.
std::optional<long long> parse_modified_listing(const std::string& listing) {
  size_t at = listing.find(kModifiedMarker);
  if (at == std::string::npos) return std::nullopt;
  size_t eol = listing.find('\n', at);
  std::string_view line(listing.data() + at, (eol == std::string::npos ? listing.size() : eol) - at);
  size_t quote = line.find('"', kModifiedMarker.size());
  // Needs at least fifteen characters after the opening quote: the digits of YYYYMMDDhhmmss and
  // the Z.
  if (quote == std::string_view::npos || line.size() < quote + 16) return std::nullopt;
  std::string_view date = line.substr(quote + 1, 15);
  if (date[14] != 'Z') return std::nullopt;
  int f[6] = {0};
  static constexpr int kWidth[6] = {4, 2, 2, 2, 2, 2};
  size_t pos = 0;
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < kWidth[i]; ++k, ++pos) {
      char c = date[pos];
      if (c < '0' || c > '9') return std::nullopt;
      f[i] = f[i] * 10 + (c - '0');
    }
  }
  // Range checks reject values such as month 13; a second of 60 is allowed, and days are not
  // checked against the month.
  if (f[1] < 1 || f[1] > 12 || f[2] < 1 || f[2] > 31 || f[3] > 23 || f[4] > 59 || f[5] > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = f[0] - 1900;
  tm.tm_mon = f[1] - 1;
  tm.tm_mday = f[2];
  tm.tm_hour = f[3];
  tm.tm_min = f[4];
  tm.tm_sec = f[5];
  // timegm reads the fields as UTC, so "20231114221320Z" gives 1700000000.
  return static_cast<long long>(timegm(&tm));
}

std::unique_ptr<Keychain> make_security_tool(const std::string& tool) { return std::make_unique<SecurityTool>(tool); }

}  // namespace keychain
