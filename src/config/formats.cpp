#include "config/formats.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <sstream>

#include "base/quote.h"
#include "base/strings.h"

namespace tamo::config {

namespace {

// ---- YAML ------------------------------------------------------------------

bool isFloatText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0, frac = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac;
  }
  if (digits + frac == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

// The value of a plain (unquoted, untagged) scalar under YAML's core schema.
json::Value resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  long long n;
  if (ParseInt64(s, n)) return n;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    try {
      size_t used = 0;
      long long v = std::stoll(s.substr(2), &used, s[1] == 'x' ? 16 : 8);
      if (used == s.size() - 2) return v;
    } catch (const std::exception&) {
    }
  }
  if (isFloatText(s)) {
    try {
      return std::stod(s);
    } catch (const std::exception&) {
      // out of range: keep the text
    }
  }
  std::string lower = ToLower(s);
  if (lower == ".inf" || lower == "+.inf") return std::numeric_limits<double>::infinity();
  if (lower == "-.inf") return -std::numeric_limits<double>::infinity();
  if (lower == ".nan") return std::numeric_limits<double>::quiet_NaN();
  return json::Value(s);
}

// Aliases let a few hundred bytes describe a tree of billions of nodes (each
// level referring to the one before several times); yaml-cpp shares the aliased
// node, but the conversion below expands every reference. So both the depth and
// the total number of nodes produced are bounded.
constexpr int kMaxYamlDepth = 200;
constexpr size_t kMaxYamlNodes = 100'000;

class YamlReader {
 public:
  json::Object Map(const YAML::Node& node, int depth) {
    json::Object out;
    for (const auto& kv : node) {
      std::string key;
      if (kv.first.IsScalar()) {
        key = kv.first.Scalar();
      } else if (!kv.first.IsNull()) {
        // A complex key is written out whole: charge for its nodes first.
        Count(kv.first, depth + 1);
        YAML::Emitter e;
        e << YAML::Flow << kv.first;
        key = e.c_str();
      }
      out[ToLower(key)] = Value(kv.second, depth + 1);
    }
    return out;
  }

  json::Value Value(const YAML::Node& node, int depth) {
    Charge(depth);
    switch (node.Type()) {
      case YAML::NodeType::Map:
        return Map(node, depth);
      case YAML::NodeType::Sequence: {
        json::Array arr;
        for (const auto& item : node) arr.push_back(Value(item, depth + 1));
        return arr;
      }
      case YAML::NodeType::Scalar: {
        const std::string& tag = node.Tag();
        if (tag == "!" || tag == "tag:yaml.org,2002:str") return json::Value(node.Scalar());
        return resolvePlain(node.Scalar());
      }
      default:
        return nullptr;
    }
  }

 private:
  void Charge(int depth) {
    if (depth > kMaxYamlDepth) throw YAML::Exception(YAML::Mark::null_mark(), "nesting too deep");
    if (++nodes_ > kMaxYamlNodes)
      throw YAML::Exception(
          YAML::Mark::null_mark(),
          fmt::format("document expands to more than {} nodes (through aliases)", kMaxYamlNodes));
  }

  void Count(const YAML::Node& node, int depth) {
    Charge(depth);
    if (node.IsMap()) {
      for (const auto& kv : node) {
        Count(kv.first, depth + 1);
        Count(kv.second, depth + 1);
      }
    } else if (node.IsSequence()) {
      for (const auto& item : node) Count(item, depth + 1);
    }
  }

  size_t nodes_ = 0;
};

Result<json::Object> parseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root || root.IsNull()) return json::Object();
    if (!root.IsMap()) return Fail(NewError("yaml: the document is not a map of keys"));
    return YamlReader().Map(root, 0);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(NewError("yaml: " + e.msg));
    return Fail(NewError(fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg)));
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("yaml: ") + e.what()));
  }
}

// ---- JSON ------------------------------------------------------------------

Result<json::Object> parseJson(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_object())
    return Fail(
        NewError(fmt::format("json: cannot unmarshal {} into a map of keys", json::KindName(*v))));
  return LowerKeys(*v).as_object();
}

// ---- TOML ------------------------------------------------------------------

json::Value fromToml(const toml::node& n) {
  if (auto* t = n.as_table()) {
    json::Object out;
    for (auto&& [k, v] : *t) out[ToLower(k.str())] = fromToml(v);
    return out;
  }
  if (auto* a = n.as_array()) {
    json::Array out;
    for (auto&& item : *a) out.push_back(fromToml(item));
    return out;
  }
  if (auto* s = n.as_string()) return json::Value(std::string_view(s->get()));
  if (auto* i = n.as_integer()) return json::Value(static_cast<std::int64_t>(i->get()));
  if (auto* f = n.as_floating_point()) return json::Value(f->get());
  if (auto* b = n.as_boolean()) return json::Value(b->get());
  // Dates and times are kept as their TOML text.
  std::ostringstream os;
  if (auto* d = n.as_date()) os << *d;
  if (auto* t = n.as_time()) os << *t;
  if (auto* dt = n.as_date_time()) os << *dt;
  return json::Value(os.str());
}

Result<json::Object> parseToml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return fromToml(table).as_object();
  } catch (const toml::parse_error& e) {
    return Fail(NewError(fmt::format("toml: line {}: {}", e.source().begin.line, e.description())));
  } catch (const std::exception& e) {
    return Fail(NewError(std::string("toml: ") + e.what()));
  }
}

// ---- dotenv ----------------------------------------------------------------

// Reads a double-quoted value starting after its opening quote; handles the
// usual backslash escapes.
bool doubleQuoted(std::string_view s, size_t& i, std::string& out) {
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\' && i + 1 < s.size()) {
      char n = s[++i];
      switch (n) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        default:
          out += n;  // \" \\ \$ and anything else stand for themselves
      }
      continue;
    }
    out += c;
  }
  return false;
}

Result<json::Object> parseDotenv(std::string_view text) {
  json::Object out;
  std::vector<std::string> lines = Split(text, "\n");
  for (size_t ln = 0; ln < lines.size(); ++ln) {
    std::string_view line = TrimSpace(lines[ln]);
    if (line.empty() || line.front() == '#') continue;
    if (StartsWith(line, "export ")) line = TrimSpace(line.substr(7));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)).empty())
      return Fail(NewError(
          fmt::format("dotenv: line {}: expected NAME=value, got {}", ln + 1, Quote(line))));
    std::string key = ToLower(TrimSpace(line.substr(0, eq)));
    std::string_view rest = TrimSpace(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      const char q = rest.front();
      size_t i = 1;
      bool closed;
      if (q == '"') {
        closed = doubleQuoted(rest, i, value);
      } else {
        size_t end = rest.find('\'', 1);
        closed = end != std::string_view::npos;
        value = std::string(rest.substr(1, closed ? end - 1 : std::string_view::npos));
        i = closed ? end + 1 : rest.size();
      }
      std::string_view after = TrimSpace(rest.substr(i));
      if (!closed || (!after.empty() && after.front() != '#'))
        return Fail(NewError(
            fmt::format("dotenv: line {}: badly quoted value for {}", ln + 1, Quote(key))));
    } else {
      // An unquoted value ends at a comment that follows white space.
      size_t hash = std::string_view::npos;
      for (size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == '#' && (rest[i - 1] == ' ' || rest[i - 1] == '\t')) {
          hash = i;
          break;
        }
      }
      if (!rest.empty() && rest.front() == '#') hash = 0;
      value = std::string(TrimSpace(rest.substr(0, hash)));
    }
    out[key] = json::Value(value);
  }
  return out;
}

// ---- YAML out --------------------------------------------------------------

void emit(YAML::Emitter& e, const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      e << YAML::BeginMap;
      for (const auto& kv : v.as_object()) {
        e << YAML::Key << std::string(kv.key()) << YAML::Value;
        emit(e, kv.value());
      }
      e << YAML::EndMap;
      break;
    case boost::json::kind::array:
      e << YAML::BeginSeq;
      for (const auto& item : v.as_array()) emit(e, item);
      e << YAML::EndSeq;
      break;
    case boost::json::kind::string: {
      std::string s(v.get_string());
      // Text that would read back as another kind is quoted.
      if (!resolvePlain(s).is_string()) {
        e << YAML::DoubleQuoted << s;
      } else {
        e << s;
      }
      break;
    }
    case boost::json::kind::null:
      e << YAML::Null;
      break;
    default:
      e << json::Write(v);
  }
}

}  // namespace

json::Value LowerKeys(const json::Value& v) {
  if (v.is_object()) {
    json::Object out;
    for (const auto& kv : v.as_object()) out[ToLower(kv.key())] = LowerKeys(kv.value());
    return out;
  }
  if (v.is_array()) {
    json::Array out;
    for (const auto& item : v.as_array()) out.push_back(LowerKeys(item));
    return out;
  }
  return v;
}

Result<json::Object> ParseConfig(std::string_view format, std::string_view text) {
  std::string f = ToLower(format);
  if (f == "yaml" || f == "yml") return parseYaml(text);
  if (f == "json") return parseJson(text);
  if (f == "toml") return parseToml(text);
  if (f == "env" || f == "dotenv") return parseDotenv(text);
  return Fail(NewError("Unsupported Config Type " + Quote(format)));
}

std::string EmitYaml(const json::Object& tree) {
  YAML::Emitter e;
  emit(e, tree);
  std::string out = e.c_str();
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace tamo::config
