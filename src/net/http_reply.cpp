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
void appendSanitized(std::string_view v, std::string& out) {
  auto b = v.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return;
  auto e = v.find_last_not_of(" \t\r\n");
  // Trimmed after the line breaks become spaces, as Go does.
  for (char c : v.substr(b, e - b + 1)) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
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

PreparedReply PrepareReply(Response&& resp) {
  PreparedReply r;
  r.code = resp.status;
  if (r.code < 100 || r.code > 999) r.code = 500;
  Headers& h = resp.headers;
  h.Del("Content-Length");
  h.Del("Transfer-Encoding");
  r.body_allowed = bodyAllowedForStatus(r.code);
  if (!h.Has("Content-Type") && r.body_allowed && !resp.body.empty()) {
    r.content_type = SniffContentType(resp.body);
  }
  r.asks_close = HasToken(h, "Connection", "close");
  r.asks_keep_alive = EqualFoldAscii(h.Get("Connection"), "keep-alive");
  r.has_date = h.Has("Date");

  std::vector<const std::pair<std::string, std::string>*> fields;
  fields.reserve(h.All().size());
  for (const auto& f : h.All()) fields.push_back(&f);
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  bool seen_connection = false;
  for (const auto* f : fields) {
    if (!IsToken(f->first)) continue;
    // Names are canonical, so the Connection fields sort next to each other.
    bool connection = f->first == "Connection";
    if (connection && !seen_connection) {
      seen_connection = true;
      r.connection_begin = r.fields.size();
    }
    r.fields += f->first;
    r.fields += ": ";
    appendSanitized(f->second, r.fields);
    r.fields += "\r\n";
    if (connection) r.connection_end = r.fields.size();
  }
  r.body = std::move(resp.body);
  return r;
}

bool SendsBody(const Request& req, const PreparedReply& reply) {
  return reply.body_allowed && req.method != "HEAD";
}

void WriteHead(unsigned version, const Request& req, const PreparedReply& reply, bool keep_alives,
               bool& close_after, std::string& out) {
  bool is11 = version >= 11;
  // Connection handling as Go's server: HTTP/1.0 closes unless the handler
  // itself asked for keep-alive; "close" from either side closes.
  if (is11) {
    close_after = HasToken(req.headers, "Connection", "close");
  } else {
    close_after = !(HasToken(req.headers, "Connection", "keep-alive") && reply.asks_keep_alive);
  }
  if (!keep_alives || reply.asks_close) close_after = true;
  bool drop_connection = close_after && (!keep_alives || !reply.asks_close);

  out += is11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  char code_buf[8];
  std::snprintf(code_buf, sizeof code_buf, "%03d", reply.code);
  out += code_buf;
  out += ' ';
  std::string_view text = StatusText(reply.code);
  if (text.empty()) {
    out += "status code ";
    out += std::to_string(reply.code);
  } else {
    out += text;
  }
  out += "\r\n";
  std::string_view fields = reply.fields;
  if (drop_connection) {
    out += fields.substr(0, reply.connection_begin);
    out += fields.substr(reply.connection_end);
  } else {
    out += fields;
  }
  if (!reply.has_date) {
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
  }
  if (reply.body_allowed && (req.method != "HEAD" || !reply.body.empty())) {
    out += "Content-Length: ";
    out += std::to_string(reply.body.size());
    out += "\r\n";
  }
  if (!reply.content_type.empty()) {
    out += "Content-Type: ";
    out += reply.content_type;
    out += "\r\n";
  }
  if (drop_connection && is11) out += "Connection: close\r\n";
  out += "\r\n";
}

}  // namespace detail
}  // namespace tamo::net
