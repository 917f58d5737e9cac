#include "net/http_reply.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <vector>

#include "net/text.h"

namespace tamo::net {

std::string_view StatusText(int code) {
  static const std::map<int, std::string_view> kTexts = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::string_view() : it->second;
}

void PlainError(Response& resp, std::string_view msg, int status) {
  resp.headers.Del("Content-Length");
  resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.status = status;
  resp.body.assign(msg);
  resp.body.push_back('\n');
}

namespace detail {
namespace {

// Go writes header values with line breaks turned into spaces and outer white
// space trimmed, so a value can never start another header line.
std::string sanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  auto b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

bool bodyAllowedForStatus(int code) {
  return !((code >= 100 && code <= 199) || code == 204 || code == 304);
}

}  // namespace

std::string_view HttpDate() {
  // Formatted once a second per thread.
  thread_local std::time_t last = -1;
  thread_local char buf[40];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
  }
  return buf;
}

std::string_view SniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, std::min<size_t>(body.size(), 512));
  std::string_view trimmed = data;
  while (!trimmed.empty() &&
         std::string_view("\t\n\x0c\r ").find(trimmed.front()) != std::string_view::npos) {
    trimmed.remove_prefix(1);
  }
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (HasPrefixFoldAscii(trimmed, tag) && trimmed.size() > tag.size() &&
        (trimmed[tag.size()] == ' ' || trimmed[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  if (data.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (data.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string EarlyReply(int code, std::string_view detail) {
  std::string status = std::to_string(code) + " " + std::string(StatusText(code));
  if (!detail.empty()) status += ": " + std::string(detail);
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + status;
}

std::string WriteResponse(unsigned version, const Request& req, Response& resp, bool keep_alives,
                          bool& close_after) {
  int code = resp.status;
  if (code < 100 || code > 999) code = 500;
  bool is11 = version >= 11;
  Headers& h = resp.headers;
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");

  bool body_allowed = bodyAllowedForStatus(code);
  bool is_head = req.method == "HEAD";
  std::string content_type;
  if (!h.Has("Content-Type") && body_allowed && !resp.body.empty()) {
    content_type = SniffContentType(resp.body);
  }

  // Connection handling as Go's server: HTTP/1.0 closes unless the handler
  // itself asked for keep-alive; "close" from either side closes.
  if (is11) {
    close_after = HasToken(req.headers, "Connection", "close");
  } else {
    close_after = !(HasToken(req.headers, "Connection", "keep-alive") &&
                    EqualFoldAscii(h.Get("Connection"), "keep-alive"));
  }
  bool keep_alives_enabled = keep_alives;
  if (!keep_alives_enabled || HasToken(h, "Connection", "close")) close_after = true;
  std::string connection;
  if (close_after && (!keep_alives_enabled || !HasToken(h, "Connection", "close"))) {
    h.Del("Connection");
    if (is11) connection = "close";
  }

  std::string out;
  out.reserve(256 + resp.body.size());
  out += is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char code_buf[8];
  std::snprintf(code_buf, sizeof code_buf, "%03d", code);
  out += code_buf;
  out += ' ';
  std::string_view text = StatusText(code);
  if (text.empty()) {
    out += "status code ";
    out += std::to_string(code);
  } else {
    out += text;
  }
  out += "\r\n";

  // Handler headers sorted by name (stable, so repeated fields keep their order).
  std::vector<const std::pair<std::string, std::string>*> fields;
  fields.reserve(h.All().size());
  for (const auto& f : h.All()) fields.push_back(&f);
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* f : fields) {
    if (!IsToken(f->first)) continue;
    out += f->first;
    out += ": ";
    out += sanitizeValue(f->second);
    out += "\r\n";
  }
  if (!h.Has("Date")) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  if (body_allowed && (!is_head || !resp.body.empty())) {
    out += "Content-Length: ";
    out += std::to_string(resp.body.size());
    out += "\r\n";
  }
  if (!content_type.empty()) {
    out += "Content-Type: ";
    out += content_type;
    out += "\r\n";
  }
  if (!connection.empty()) {
    out += "Connection: ";
    out += connection;
    out += "\r\n";
  }
  out += "\r\n";
  if (body_allowed && !is_head) out += resp.body;
  return out;
}

}  // namespace detail
}  // namespace tamo::net
